/*
 * Hands the whole process to kvr::run, with the arguments unchanged.
 */
#include "app/shell/start_up.hpp"

int main(int argc, char** argv) { kvr::run(argc, argv); }
