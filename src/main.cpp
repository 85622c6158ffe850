#include <span>

#include "src/lib.h"

int main(int argc, char** argv) { return lib::run(std::span<char* const>(argv, size_t(argc))); }
