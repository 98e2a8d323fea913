#include "tessaril/app_channel/connector.hpp"
