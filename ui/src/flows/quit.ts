// The tray's Quit asks first while a download or a game runs; the download sentence wins when both
// run.

import { call_command } from "../actions";
import { confirm_dialog } from "../dialog";

export async function confirm_quit(payload: unknown): Promise<void> {
  const busy = (payload as { busy?: unknown } | null)?.busy === true;
  const yes = await confirm_dialog(
    busy ? "Quit while a download is running?" : "Quit while a game is running?",
    busy ? "The download stops. Press Install later to carry on." : "",
    "Quit",
    true,
    "Cancel",
  );
  if (yes) await call_command("quit_app");
}
