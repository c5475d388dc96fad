// tessivo-sim: runs the simulated computer with the Tessivo driver package for a person.
#include <cstdio>

#include "Main.h"

int main(int argc, char** argv) { return tessivo_sim::Main(argc, argv, stdout, stderr); }
