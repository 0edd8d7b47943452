/*
 * Ties the generic module loader to the updater's entry symbol.
 */
#include "platform/linux/modules/update_module.h"

namespace qv {

UpdateModule::UpdateModule(std::string path)
    : ProgramModule(std::move(path), "quorvel_update_module", "Update module") {}

}  // namespace qv
