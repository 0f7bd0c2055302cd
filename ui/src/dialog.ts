// Modal yes/no questions. Each call makes its own dialog; the answer comes once, after the dialog
// has left the document, however many ways (buttons, Escape, the controller's B) it is dismissed.
// The focus starts on the button of the answer that dismissing gives, so Enter and Escape agree.
// An aborted `signal` closes the dialog with that answer too: the question no longer applies.

import { html, set_html } from "./html";

export function confirm_dialog(
  title: string,
  text: string,
  yes_label: string,
  danger = false,
  no_label = "Cancel",
  dismissal = false,
  signal?: AbortSignal,
): Promise<boolean> {
  const dialog = document.createElement("dialog");
  set_html(
    dialog,
    html`<h2>${title}</h2>
      <p class="muted">${text}</p>
      <div class="play-row end">
        <button type="button" class="btn" data-no>${no_label}</button>
        <button type="button" class="${danger ? "btn danger" : "btn primary"}" data-yes>${yes_label}</button>
      </div>`,
  );
  document.body.append(dialog);
  const no = dialog.querySelector<HTMLButtonElement>("[data-no]")!;
  const yes = dialog.querySelector<HTMLButtonElement>("[data-yes]")!;
  return new Promise((resolve) => {
    let answered = false;
    const answer = (value: boolean) => {
      if (answered) return;
      answered = true;
      if (dialog.open) dialog.close();
      dialog.remove();
      resolve(value);
    };
    no.addEventListener("click", () => answer(false));
    yes.addEventListener("click", () => answer(true));
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      answer(dismissal);
    });
    // The browser may close a modal dialog on Escape without a cancel event it lets us stop.
    dialog.addEventListener("close", () => answer(dismissal));
    signal?.addEventListener("abort", () => answer(dismissal));
    dialog.showModal();
    (dismissal ? yes : no).focus();
  });
}
