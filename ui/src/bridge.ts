// The only module that knows how the page talks to the launcher. A command goes to the script
// message handler "kvr" as {cmd, args, id, key}, `key` being the secret the launcher gives this
// top frame alone; the launcher takes the message at once (or refuses it, which rejects the call)
// and answers later through window.__kvrReply(id, kind, text): the JSON text of the command's
// answer when `kind` is "value", else the refusal text. The answer may come minutes later (a
// browser sign-in, a folder picker left open). Events arrive through
// window.__kvrEvent(name, payload), which the launcher calls with both as arguments.

type Handler = (payload: unknown) => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __kvrBridgeKey?: string;
    __kvrEvent?: (name: string, payload: unknown) => void;
    __kvrReply?: (id: string, kind: string, text: string) => void;
  }
}

const listeners = new Map<string, Set<Handler>>();
const waiting = new Map<string, { resolve: (value: unknown) => void; reject: (err: Error) => void }>();
// Ids of one page load never meet answers meant for an earlier load of the page.
const page_load = Math.random().toString(36).slice(2);
let last_call = 0;

window.__kvrEvent = (name: string, payload: unknown) => {
  for (const handler of listeners.get(name) ?? []) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`event ${name}:`, err);
    }
  }
};

window.__kvrReply = (id: string, kind: string, text: string) => {
  const call = waiting.get(id);
  if (!call) return;
  waiting.delete(id);
  if (kind !== "value") {
    call.reject(new Error(text));
    return;
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    call.reject(new Error("The launcher's answer could not be read."));
    return;
  }
  call.resolve(value);
};

function channel(): MessageHandler {
  const handler = window.webkit?.messageHandlers?.kvr;
  if (!handler) throw new Error("The launcher's bridge is not available.");
  return handler;
}

function post(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = channel();
  const id = `${page_load}-${++last_call}`;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    handler.postMessage({ cmd, args, id, key: window.__kvrBridgeKey }).catch((err: unknown) => {
      waiting.delete(id);
      reject(err instanceof Error ? err : new Error(String(err)));
    });
  });
}

// Calls a command; rejects with an Error whose message is the launcher's refusal text.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await post(cmd, args)) as T;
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
  const answer = await post("dialog:pick_folder", { title, startDir: start_dir ?? null });
  return typeof answer === "string" ? answer : null;
}
