#!/usr/bin/env bash
# Gives a launcher that runs with user folders of its own the desktop's choices of the user, on
# first use: "user-dirs.dirs" (where the desktop folder is) and "mimeapps.list" (the default
# browser and the link handlers) from the user's configuration folder, and the desktop entries
# that "mimeapps.list" names from the user's data folder ("applications/"; those of the system's
# folders are seen anyway). A file the launcher's folders already hold is left as it is: the
# launcher adds its own link handler to its "mimeapps.list", and a later run keeps it.
#
# Usage: copy-desktop-choices.sh LAUNCHER_CONFIG_DIR LAUNCHER_DATA_DIR
# The user's folders are those of XDG_CONFIG_HOME and XDG_DATA_HOME (or their defaults below
# HOME) as this script is started.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 LAUNCHER_CONFIG_DIR LAUNCHER_DATA_DIR" >&2
  exit 2
fi
to_config=$1
to_data=$2

# A relative value is no folder of the user's (the base directory rules ignore it).
user_folder() {
  local value=$1 default=$2
  case $value in
    /*) printf '%s\n' "$value" ;;
    *) [ -n "${HOME:-}" ] && printf '%s\n' "$HOME/$default" ;;
  esac
}
from_config=$(user_folder "${XDG_CONFIG_HOME:-}" .config) || true
from_data=$(user_folder "${XDG_DATA_HOME:-}" .local/share) || true

mkdir -p "$to_config" "$to_data/applications"
[ -n "$from_config" ] || exit 0

# Copies FROM to TO when FROM is a file and TO does not exist yet; true when it copied.
copy_new() {
  [ -f "$1" ] && [ ! -e "$2" ] && [ ! -L "$2" ] && cp -- "$1" "$2"
}

copy_new "$from_config/user-dirs.dirs" "$to_config/user-dirs.dirs" || true

if copy_new "$from_config/mimeapps.list" "$to_config/mimeapps.list" && [ -n "$from_data" ]; then
  # Every desktop entry named in a "type=a.desktop;b.desktop;" line of any section. Only plain
  # file names are taken: a name never leads out of the applications folder.
  sed -n 's/^[^#[][^=]*=//p' "$to_config/mimeapps.list" | tr ';' '\n' |
    while IFS= read -r id; do
      id=${id#"${id%%[![:space:]]*}"}
      id=${id%"${id##*[![:space:]]}"}
      case $id in
        .* | */* | '') continue ;;
        *.desktop) copy_new "$from_data/applications/$id" "$to_data/applications/$id" || true ;;
      esac
    done
fi
