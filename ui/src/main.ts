import { invoke } from "./bridge";

interface ProductReply {
  product: { name: string };
}
interface ViewReply {
  games: { name: string }[];
}

// Until the full page lands: the product name and the View's game names, through the bridge.
async function start(): Promise<void> {
  const root = document.getElementById("app")!;
  try {
    const { product } = await invoke<ProductReply>("get_product");
    const heading = document.createElement("h1");
    heading.textContent = product.name;
    root.append(heading);
    const view = await invoke<ViewReply>("get_view");
    const list = document.createElement("ul");
    for (const game of view.games) {
      const item = document.createElement("li");
      item.textContent = game.name;
      list.append(item);
    }
    root.append(list);
  } catch (err) {
    const line = document.createElement("p");
    line.textContent = err instanceof Error ? err.message : String(err);
    root.append(line);
  }
}

void start();
