#include <gtest/gtest.h>
#include "node.hpp"
