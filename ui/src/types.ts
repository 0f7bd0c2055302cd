// The records the page receives from the launcher, as far as the page reads them.

export type Colors = Record<string, unknown>;
export type Fonts = Record<string, unknown>;

export interface Branding {
  colors?: Colors;
  fonts?: Fonts;
  welcome?: string;
  welcomeNew?: string;
  tagline?: string;
}

export interface Product {
  name: string;
  launcherName: string;
  studio: string;
  branding?: Branding;
  legacy?: { credentialService?: string; game?: string };
}

export interface ProductReply {
  product: Product;
  logo: string;
  mark: string;
}

export interface Channel {
  id: string;
  label?: string;
  about?: string;
}

export interface Game {
  id: string;
  name: string;
  state?: string;
  studio?: string;
  tagline?: string;
  links?: Record<string, unknown> | null;
  channels?: Channel[];
  theme?: { colors?: Colors; fonts?: Fonts } | null;
  art?: Record<string, unknown> | null;
  text?: { notes?: unknown; comingSoon?: unknown; disabled?: unknown } | null;
  you?: {
    visible?: boolean;
    install?: boolean;
    tester?: boolean;
    grade?: string;
    channels?: string[];
  };
  [key: string]: unknown;
}

export interface GameView {
  game: Game;
  channel: string;
  installDir: string;
  installed: boolean;
  onThisOs: boolean;
  pinned: boolean;
  lastPlayedAt: number | null;
  installedBuild: string | null;
  installedNotes: string | null;
  customFolder?: boolean;
  freeBytes?: number | null;
  canRollBack?: boolean;
  installedBytes?: number;
  chunkCacheBytes?: number;
  autoUpdate?: boolean | null;
  updateHeld?: boolean;
  [key: string]: unknown;
}

// The answer of `check_update`.
export interface UpdateCheck {
  channel?: string;
  build?: string;
  installed?: string | null;
  needed?: boolean;
  total_bytes?: number;
  download_bytes?: number;
  notes?: string | null;
  installed_notes?: string | null;
  space_needed?: number;
  min_launcher?: string | null;
  launcher_too_old?: boolean;
}

export interface NewsPost {
  id: string;
  slug: string;
  title: string;
  summary: string | null;
  publish_at: number;
}

export interface View {
  environment: string;
  version: string;
  signedIn: boolean;
  offline: boolean;
  lastGame: string | null;
  games: GameView[];
  busy: string | null;
  running: string | null;
  autoUpdate?: boolean;
  libraryDir?: string;
  legacyLauncher: boolean;
  needsFolders: boolean;
  appImage: boolean;
  [key: string]: unknown;
}

export interface Progress {
  phase: string;
  build: string;
  done_bytes: number;
  total_bytes: number;
  downloaded_bytes: number;
  bytes_per_second: number;
  files_done: number;
  files_total: number;
  message: string | null;
}

export interface LauncherUpdate {
  version: string;
  notes?: string | null;
}

export interface AccountStatus {
  account?: { displayName?: string | null; email?: string; verified?: boolean };
  grade?: string;
}

export type Page = "home" | "game" | "settings";

// The Arena board as the leaderboard command answers it, and the page's cache of one per game.
export type ArenaMode = "ranked" | "open";

export interface Look {
  name?: unknown;
  shape?: unknown;
  fill?: unknown;
  edge?: unknown;
}

export interface BoardEntry {
  rank?: unknown;
  name?: unknown;
  rating?: unknown;
  wins?: unknown;
  losses?: unknown;
  draws?: unknown;
  badge?: unknown;
  title?: unknown;
}

export interface Board {
  season?: { name?: unknown; endsAt?: unknown } | null;
  entries?: BoardEntry[];
  looks?: Record<string, Look> | null;
}

export interface ArenaEntry {
  mode: ArenaMode;
  at: number;
  board: Board | null;
}
