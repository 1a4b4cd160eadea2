#include "tray_main.hpp"

int main(int argc, char** argv) { return tovmira::tray_main(argc, argv); }
