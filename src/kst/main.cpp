#include "kst/AppMain.h"

// The exit status keeps the low 8 bits of the code (1001 reads as 233).
int main(int argc, char** argv) { return static_cast<int>(kst::AppMain(argc, argv)); }
