// The list of command families: one declaration and one call per family (see command_layer.hpp).
#include "app/commands/command_table.hpp"

namespace kvr {

// The families are known here by declaration alone, without headers, so a signature that differs
// from its definition shows up when the program is linked, not when this list is compiled.
void add_basic_commands(CommandTable& table);
void add_view_commands(CommandTable& table);
void add_deep_link_commands(CommandTable& table);
void add_signin_commands(CommandTable& table);
void add_launch_commands(CommandTable& table);
void add_links_commands(CommandTable& table);
void add_shortcut_commands(CommandTable& table);
void add_removal_commands(CommandTable& table);
void add_install_commands(CommandTable& table);
void add_maintenance_commands(CommandTable& table);
void add_account_commands(CommandTable& table);
void add_news_commands(CommandTable& table);
void add_settings_commands(CommandTable& table);
void add_folder_commands(CommandTable& table);
void add_notify_commands(CommandTable& table);
void add_self_update_commands(CommandTable& table);

// The order of the calls doesn't matter for lookup, since the table is keyed by name. A name that
// two families share, or a family called twice, makes the later add throw std::logic_error while
// the table is being built.
void add_command_families(CommandTable& table) {
  add_basic_commands(table);
  add_view_commands(table);
  add_deep_link_commands(table);
  add_signin_commands(table);
  add_launch_commands(table);
  add_links_commands(table);
  add_shortcut_commands(table);
  add_removal_commands(table);
  add_install_commands(table);
  add_maintenance_commands(table);
  add_account_commands(table);
  add_news_commands(table);
  add_settings_commands(table);
  add_folder_commands(table);
  add_notify_commands(table);
  add_self_update_commands(table);
}

}  // namespace kvr
