// What jsdom lacks and the page asks for as it loads: media queries (the trend's plotting library
// reads the pixel ratio through them) and ResizeObserver (the tables and the trend follow their
// size). Neither does anything here: jsdom has no layout.
window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
(globalThis as unknown as { ResizeObserver: unknown }).ResizeObserver ??= class { observe() {} disconnect() {} };
