// The launcher's side of the bridge for unit tests: takes each message at once and answers it
// later through the page's reply function with what `answer` gives, as the launcher does.
export interface Message {
  cmd: string;
  args: Record<string, unknown>;
  id: string;
}

export function fake_launcher(answer: (msg: Message) => unknown): void {
  (window as any).webkit = {
    messageHandlers: {
      kvr: {
        postMessage: async (msg: Message) => {
          Promise.resolve()
            .then(() => answer(msg))
            .then(
              (value) => window.__kvrReply?.(msg.id, "value", JSON.stringify(value ?? null)),
              (err) => window.__kvrReply?.(msg.id, "error", err instanceof Error ? err.message : String(err)),
            );
          return undefined;
        },
      },
    },
  };
}
