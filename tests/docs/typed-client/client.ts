// A client as a team would write it on types generated from docs/openrpc.json
// by @open-rpc/typings: it builds the larger plan of docs/plan.md, asks the
// engine for its windows, a frame, its text and its mix, and checks each
// answer. Every request line it sends goes to SENT-LOG as well.
//
//   node client.js ENGINE WORK-FOLDER SOURCES-JSON SENT-LOG
import { spawn } from "child_process";
import { appendFileSync, readFileSync } from "fs";
import { createInterface } from "readline";
import {
  AudioMix,
  ColorStep,
  EngineHello,
  RenderFrame,
  RenderMeasureText,
  RenderPlan,
  RenderSegments,
  Segment,
  Sources,
  TextItem,
  PlanAudioMix,
} from "./generated/index";

type Method = (...args: any[]) => Promise<any>;

// The generated signatures take the params in their by-name order, required
// ones first; the names say which key each is.
class Engine {
  private next = 1;
  private waiting = new Map<number, (answer: any) => void>();
  private child;

  constructor(binary: string, work: string, private log: string) {
    this.child = spawn(binary, ["--cache-dir", work + "/cache", "--models-dir", work + "/models"], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    createInterface({ input: this.child.stdout! }).on("line", (line) => {
      const message = JSON.parse(line);
      if (typeof message.id === "number" && !("method" in message)) {
        this.waiting.get(message.id)?.(message);
        this.waiting.delete(message.id);
      }
    });
  }

  call<F extends Method>(method: string, names: string[], ...args: Parameters<F>): Promise<Awaited<ReturnType<F>>> {
    const params: Record<string, unknown> = {};
    args.forEach((value, i) => {
      if (value !== undefined) params[names[i]] = value;
    });
    const id = this.next++;
    const line = JSON.stringify({ jsonrpc: "2.0", id, method, params });
    appendFileSync(this.log, line + "\n");
    return new Promise((resolve, reject) => {
      this.waiting.set(id, (answer) => {
        if (answer.error) reject(new Error(method + " answered " + JSON.stringify(answer.error)));
        else resolve(answer.result);
      });
      this.child.stdin!.write(line + "\n");
    });
  }

  close(): Promise<number | null> {
    this.child.stdin!.end();
    return new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
  }
}

function cut(srcStartUs: number, srcEndUs: number, outStartUs: number, extra: Partial<Segment>): Segment {
  return {
    assetId: "clip",
    srcStartUs,
    srcEndUs,
    outStartUs,
    outEndUs: outStartUs + (srcEndUs - srcStartUs),
    speed: 1.0,
    transform: { keyframes: [] },
    transitionIn: null,
    ...extra,
  };
}

function largerPlan(): RenderPlan {
  const segments: Segment[] = [
    cut(0, 1500000, 0, {}),
    cut(2000000, 3500000, 1500000, {
      transform: {
        keyframes: [
          { outUs: 1500000, center: { x: 0.5, y: 0.5 }, scale: 1.0 },
          { outUs: 3000000, center: { x: 0.55, y: 0.45 }, scale: 1.2 },
        ],
      },
      transitionIn: { style: "smooth", durationUs: 300000 },
    }),
    cut(1000000, 2000000, 3000000, {
      transform: { keyframes: [{ outUs: 3000000, center: { x: 0.4, y: 0.5 }, scale: 1.5 }] },
    }),
  ];
  const intro: TextItem = {
    id: "intro",
    role: "title",
    outStartUs: 0,
    outEndUs: 1500000,
    lines: [
      { role: "big", runs: [{ text: "Korvel", outStartUs: 0, outEndUs: 1500000, keyword: false }] },
      { role: "small_caps", runs: [{ text: "a test pattern", outStartUs: 0, outEndUs: 1500000, keyword: false }] },
    ],
    box: { x: 0.1, y: 0.3, w: 0.8, h: 0.4 },
    style: {
      font: "playfair_display",
      weight: 700,
      italic: true,
      sizePct: 12,
      lineHeight: 1.1,
      letterSpacingEm: 0,
      color: "#ffffff",
      shadow: null,
    },
    activeWordHighlight: false,
  };
  const words: TextItem = {
    id: "words",
    role: "caption",
    outStartUs: 1500000,
    outEndUs: 4000000,
    lines: [
      {
        runs: [
          { text: "Every", outStartUs: 1500000, outEndUs: 2200000, keyword: false, enterUs: 1500000 },
          { text: " word", outStartUs: 2200000, outEndUs: 3000000, keyword: true, enterUs: 2200000 },
          { text: " counts", outStartUs: 3000000, outEndUs: 4000000, keyword: false, enterUs: 3000000 },
        ],
      },
    ],
    box: { x: 0.08, y: 0.72, w: 0.84, h: 0.2 },
    style: {
      font: "montserrat",
      weight: 800,
      italic: false,
      sizePct: 8,
      lineHeight: 1.15,
      letterSpacingEm: 0.01,
      color: "#ffffff",
      shadow: { offsetYPct: 0.4, blurPct: 1.2, color: "#000000", opacity: 0.6 },
    },
    activeWordHighlight: true,
    highlight: { background: "#ffd400", color: "#111111" },
    entrance: "pop",
  };
  const easing = { x1: 0.2, y1: 0.9, x2: 0.3, y2: 1.2 };
  // Bounds left unset are written as null, as the engine writes them.
  const colorStack: ColorStep[] = [
    { kind: "look", look: "warm_cinema", strength: 0.8, outStartUs: null, outEndUs: null },
    { kind: "correct", adjustments: { exposure: 0.2, contrast: 1.1, vibrance: 0.3 }, outStartUs: 1500000, outEndUs: null },
    { kind: "grain", strength: 0.2, seed: 7 },
  ];
  const stretch = { srcStartUs: 0, speed: 1.0, isolation: null };
  // Ducking is the music's own gain curve: down under the voice, up at the end.
  const audioMix: PlanAudioMix = {
    tracks: [
      { id: "voice", role: "voice", assetId: "clip", generated: null, srcStartUs: 0, srcEndUs: 1500000,
        outStartUs: 0, outEndUs: 1500000, speed: 1.0, gain: [], isolation: null },
      { id: "voice2", role: "voice", assetId: "clip", generated: null, srcStartUs: 2000000, srcEndUs: 3500000,
        outStartUs: 1500000, outEndUs: 3000000, speed: 1.0, gain: [], isolation: null },
      { id: "music", role: "music", assetId: "music", generated: null, ...stretch, srcEndUs: 4000000,
        outStartUs: 0, outEndUs: 4000000,
        gain: [{ outUs: 0, gainDb: -12 }, { outUs: 3000000, gainDb: -12 }, { outUs: 3500000, gainDb: -3 }] },
      { id: "whoosh", role: "sound_effect", assetId: null, generated: { recipe: "whoosh", seed: 1 }, ...stretch,
        srcEndUs: 700000, outStartUs: 1200000, outEndUs: 1900000, gain: [] },
    ],
    targetLufs: -14,
    truePeakDb: -1,
  };
  return {
    version: 3,
    canvas: { format: "horizontal", width: 640, height: 360, fps: { num: 30, den: 1 } },
    durationUs: 4000000,
    segments,
    videoOverlays: [
      { id: "logo", role: "logo", assetId: "logo", srcStartUs: 0, srcEndUs: 2000000, outStartUs: 2000000,
        outEndUs: 4000000, rect: { x: 0.78, y: 0.05, w: 0.18, h: 0.13 }, opacity: 0.9, cornerRadiusPct: 10 },
    ],
    textItems: [intro, words],
    textEntrances: {
      pop: {
        durationUs: 250000,
        easing,
        from: { opacity: 0, shiftYShare: 0.3, scale: 0.8, blurPct: 0.5 },
        fade: { durationUs: 150000, easing },
      },
    },
    colorStack,
    background: null,
    audioMix,
    timeMap: {
      entries: segments.map((s) => ({
        assetId: s.assetId, srcStartUs: s.srcStartUs, srcEndUs: s.srcEndUs,
        outStartUs: s.outStartUs, outEndUs: s.outEndUs, speed: s.speed,
      })),
    },
  };
}

function expect(fact: boolean, what: string) {
  if (!fact) throw new Error(what);
}

async function main() {
  const [binary, work, sourcesFile, log] = process.argv.slice(2);
  const sources: Sources = JSON.parse(readFileSync(sourcesFile, "utf8"));
  const engine = new Engine(binary, work, log);
  const plan = largerPlan();
  try {
    const hello = await engine.call<EngineHello>("engine.hello", ["contractVersion"], 9);
    expect(hello.contractVersion === 9, "the engine speaks contract " + hello.contractVersion);
    const windows = await engine.call<RenderSegments>("render.segments", ["plan", "sources", "variant"], plan, sources, "after");
    expect(windows.segments.length > 0 && windows.segments[0].outStartUs === 0, "no windows from 0");
    const frame = await engine.call<RenderFrame>("render.frame", ["plan", "variant", "atUs", "maxLongEdge", "outPath", "sources"],
                                                 plan, "after", 2500000, 640, work + "/typed-frame.jpg", sources);
    expect(frame.width === 640 && frame.height === 360, "the frame is " + frame.width + "x" + frame.height);
    const text = await engine.call<RenderMeasureText>("render.measureText", ["plan"], plan);
    expect(text.items.every((item) => item.issue === null), "a text item does not fit");
    const mix = await engine.call<AudioMix>("audio.mix", ["outPath", "plan", "sources"], work + "/typed-mix.m4a", plan, sources);
    expect(mix.durationUs === 4000000, "the mix lasts " + mix.durationUs);
    console.log("windows: " + windows.segments.length + ", frame: " + frame.width + "x" + frame.height +
                ", text items: " + text.items.length + ", mix: " + mix.integratedLufs + " LUFS");
  } finally {
    const status = await engine.close();
    expect(status === 0, "the engine ended with status " + status);
  }
}

main().catch((error) => {
  console.error(String(error));
  process.exit(1);
});
