// The only module that knows how the page talks to the launcher. Commands go to the script
// message handler "kvr" as {cmd, args} and come back as a promise of the JSON answer; a refusal
// rejects with the error text. Events arrive through window.__kvrEvent(name, payload), which the
// launcher calls with both as arguments.

type Handler = (payload: unknown) => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __kvrEvent?: (name: string, payload: unknown) => void;
  }
}

const listeners = new Map<string, Set<Handler>>();

window.__kvrEvent = (name: string, payload: unknown) => {
  for (const handler of listeners.get(name) ?? []) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`event ${name}:`, err);
    }
  }
};

function channel(): MessageHandler {
  const handler = window.webkit?.messageHandlers?.kvr;
  if (!handler) throw new Error("The launcher's bridge is not available.");
  return handler;
}

// Calls a command; rejects with an Error whose message is the launcher's refusal text.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await channel().postMessage({ cmd, args })) as T;
  } catch (err) {
    throw err instanceof Error ? err : new Error(String(err));
  }
}

// Listens to a native event; returns the function that stops listening.
export function listen(name: string, handler: Handler): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(handler);
  return () => set!.delete(handler);
}

// The desktop's folder picker: the chosen folder's path, or null when cancelled.
export async function pick_folder(title: string, start_dir?: string): Promise<string | null> {
  const answer = await channel().postMessage({
    cmd: "dialog:pick_folder",
    args: { title, startDir: start_dir ?? null },
  });
  return typeof answer === "string" ? answer : null;
}
