#include "platform/linux/app/application.h"

int main(int argc, char** argv) {
  qv::gtk::Application app(argc, argv);
  return app.run();
}
