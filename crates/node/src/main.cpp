/*
 * Passes the command line to run_main and returns its result.
 */
#include "tessaril/node/commands.hpp"

int main(int argc, char** argv) { return tessaril_node::run_main(argc, argv); }
