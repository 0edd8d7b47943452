/*
 * Runs the application and returns its result as the exit status.
 */
#include "platform/linux/application.h"

int main(int argc, char** argv) {
  qv::linux::Application app(argc, argv);
  return app.run();
}
