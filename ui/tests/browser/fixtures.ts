// Small records in the launcher's shapes for the scripted bridge.

export const kMark =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="24 8 74 98" role="img" aria-label="KVR"><path fill-rule="evenodd" fill="#c9a24a" d="M61 8 98 30v46L61 106 24 76V30Zm-13 26v40h9V60l14 14h12L66 57l16-23H70L57 53V34Z"/></svg>';

export function product(overrides: Record<string, unknown> = {}) {
  return {
    product: {
      id: "kvr",
      name: "KVR Launcher",
      launcherName: "KVR Launcher",
      studio: "Kaverine Studio",
      version: "1.2.0",
      branding: {
        colors: { bg: "#121315", panel: "#1b1c1f", accent: "#c9a24a" },
        fonts: { heading: "Fraunces", body: "Inter" },
        tagline: "Every Kaverine Studio game, in one place.",
        welcome: "Welcome back",
        welcomeNew: "Welcome to the KVR Launcher",
      },
      ...overrides,
    },
    logo: kMark,
    mark: kMark,
  };
}

export function game_view(id: string, name: string, extra: Record<string, unknown> = {}) {
  return {
    game: {
      id,
      name,
      state: "live",
      studio: "Kaverine Studio",
      tagline: `${name} awaits.`,
      theme: { colors: {}, fonts: {} },
      art: {},
      you: { visible: true, install: true, tester: false, grade: "owner", channels: ["live"] },
    },
    channel: "live",
    installDir: `/home/ana/Games/${name}`,
    customFolder: false,
    installedBuild: null,
    installed: false,
    onThisOs: true,
    freeBytes: 50_000_000_000,
    canRollBack: false,
    pinned: false,
    lastPlayedAt: null,
    installedBytes: 0,
    chunkCacheBytes: 0,
    autoUpdate: null,
    updateHeld: false,
    installedNotes: null,
    ...extra,
  };
}

export function view(overrides: Record<string, unknown> = {}) {
  return {
    environment: "production",
    version: "1.2.0",
    signedIn: true,
    offline: false,
    mac: false,
    linux: true,
    bandwidthLimit: 0,
    autoUpdate: true,
    lastGame: null,
    dataDir: "/home/ana/.local/share/kvr",
    libraryDir: "/home/ana/Games",
    games: [
      game_view("ostreval", "Ostreval", { installed: true, installedBuild: "1.0.0" }),
      game_view("vornhale", "Vornhale"),
    ],
    busy: null,
    running: null,
    legacyLauncher: false,
    closeQuits: false,
    needsFolders: false,
    appImage: true,
    ...overrides,
  };
}
