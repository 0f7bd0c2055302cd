// The two first-run questions that a reload asks: where games and the launcher's data go, and
// whether the older launcher may go.

import { call_command } from "../actions";
import { pick_folder as ask_for_folder } from "../bridge";
import { confirm_dialog } from "../dialog";
import { text_or_empty } from "../format";
import { changed_now, state } from "../state";
import { show_error, show_toast } from "../toast";
import type { View } from "../types";

// An answer the launcher refuses (a folder that cannot be used, or folders fixed by its
// environment) is said in an error toast and the question stays open for the next reload, rather
// than ending start-up on its error screen.
async function answer_folders(args: Record<string, unknown>): Promise<boolean> {
  try {
    state.current_view = await call_command<View>("choose_folders", args);
    return true;
  } catch (err) {
    show_error(err);
    return false;
  }
}

export async function ask_folders(): Promise<void> {
  const view = state.current_view!;
  const library = text_or_empty(view.libraryDir);
  const data = text_or_empty(view.dataDir);
  const keep = await confirm_dialog(
    "Where should games go?",
    `Games install in ${library}. Launcher data stays in ${data}.`,
    "Keep these",
    false,
    "Choose folders",
  );
  if (keep) {
    await answer_folders({ keep: true });
    return;
  }
  const picked_library = await ask_for_folder("Games library", library || undefined);
  const picked_data = await ask_for_folder("Launcher data", data || undefined);
  const answered = await answer_folders({ keep: false, library: picked_library, data: picked_data });
  if (answered && !picked_library && !picked_data) {
    show_toast("Using the default folders. You can change them anytime in Settings.");
  }
  changed_now();
}

export async function ask_older_launcher(): Promise<void> {
  const product = state.product!;
  const view = state.current_view!;
  const older = product.legacy?.credentialService || "old launcher";
  const game = view.games.find((g) => g.game.id === product.legacy?.game)?.game.name || "your game";
  const remove = await confirm_dialog(
    `Remove the ${older}?`,
    `The ${product.launcherName} now runs ${game}, with the same game files, saves and sign-in, so the ` +
      `${older} isn’t needed any more. Removing it keeps the game and your saves.`,
    "Remove it",
    false,
    "Keep it for now",
  );
  try {
    state.current_view = await call_command<View>("answer_legacy", { remove });
    if (remove) show_toast("The old launcher was removed. Your game and saves are where they were.");
  } catch (err) {
    show_error(err);
  }
  changed_now();
}
