// Process entry: everything is dispatched from pelun_pos::main.
#include "pelun-pos-node/src/cli/cli.hpp"

int main(int argc, char** argv) { return pelun_pos::main(argc, argv); }
