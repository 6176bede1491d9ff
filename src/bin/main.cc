/*
 * Hands the command line to app::Main, which runs the program.
 */
#include "app/startup.h"

int main(int argc, char** argv) {
  return kestrava::app::Main(argc, argv);
}
