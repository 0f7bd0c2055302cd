// The list of command families: one declaration and one call per family (see command_layer.hpp).
#include "app/commands/command_table.hpp"

namespace kvr {

void add_basic_commands(CommandTable& table);
void add_notify_commands(CommandTable& table);

void add_command_families(CommandTable& table) {
  add_basic_commands(table);
  add_notify_commands(table);
}

}  // namespace kvr
