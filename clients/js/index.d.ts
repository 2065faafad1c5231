// Types of the print agent's client; the shapes follow docs/openapi.yaml.

export declare const DEFAULT_AGENT_URL: string;
export declare const BLOCKED_MESSAGE: string;
export declare const PROMPT_MESSAGE: string;

export type AgentErrorKind = "answer" | "blocked" | "origin-refused" | "not-running" | "timeout" | "invalid";

export declare class AgentError extends Error {
  constructor(message: string, options?: { status?: number; kind?: AgentErrorKind; job?: Job; cause?: unknown });
  /** The HTTP status, or 0 when no answer arrived. */
  readonly status: number;
  readonly kind: AgentErrorKind;
  /** The failed job, for a print that waited and ended in error or canceled (status 502). */
  readonly job?: Job;
}

export interface Operacion {
  nombre: string;
  argumentos?: unknown[];
}

export interface PrintRequest {
  operaciones: Operacion[];
  nombreImpresora?: string;
  targetHost?: string;
  requestId?: string;
  source?: string;
  codificacion?: string;
  filtrarControles?: boolean;
  [key: string]: unknown;
}

export type JobStatus = "pending" | "printing" | "done" | "error" | "canceled";

export interface Job {
  id: string;
  requestId?: string;
  printerName?: string;
  targetHost?: string;
  impresoraSistema?: string;
  source?: string;
  rawBase64?: string;
  status: JobStatus;
  attempts: number;
  maxAttempts: number;
  error?: string;
  warnings?: string[];
  createdAt: string;
  updatedAt: string;
  nextAttemptAt: string;
  [key: string]: unknown;
}

export interface PrintAnswer {
  created: boolean;
  job: Job;
}

export interface Health {
  status: "ok";
  service: string;
  version: string;
  uptimeSec: number;
  stubMode: boolean;
}

export interface Printer {
  name: string;
  driverName?: string;
  portName?: string;
  targetHost?: string;
  impresoraSistema?: string;
  [key: string]: unknown;
}

export interface Compiled {
  rawBase64: string;
  size: number;
  warnings: string[];
}

export interface PrinterStatus {
  online: boolean;
  tapaAbierta?: boolean;
  papel?: "ok" | "pocoPapel" | "sinPapel";
  cajonAbierto?: boolean;
  error?: string;
  consultadoEn: string;
}

export interface ReprintOptions {
  abrirCajon?: boolean;
  marcarCopia?: boolean;
  requestId?: string;
}

export interface CallOptions {
  signal?: AbortSignal;
  headers?: Record<string, string>;
}

export interface WaitOptions extends CallOptions {
  wait?: boolean;
}

export interface PreviewOptions {
  width?: 576 | 384;
  signal?: AbortSignal;
}

export interface AgentClientOptions {
  /** Default http://127.0.0.1:17891; "" for the page's own origin. */
  baseUrl?: string;
  token?: string;
  /** Limit for one request, in ms (default 30000; 0 for none). */
  timeoutMs?: number;
  /** How long a request may wait on the browser's permission prompt, in ms (default 15000). */
  promptTimeoutMs?: number;
  fetch?: typeof fetch;
}

export declare class AgentClient {
  constructor(options?: AgentClientOptions);
  baseUrl: string;
  token: string;
  timeoutMs: number;
  promptTimeoutMs: number;
  health(options?: CallOptions): Promise<Health>;
  print(request: PrintRequest, options?: WaitOptions): Promise<PrintAnswer>;
  jobs(options?: CallOptions): Promise<Job[]>;
  job(id: string, options?: WaitOptions): Promise<Job>;
  cancel(id: string, options?: CallOptions): Promise<Job>;
  reprint(id: string, copy?: ReprintOptions, options?: CallOptions): Promise<Job>;
  preview(request: PrintRequest | { operaciones: Operacion[] }, options?: PreviewOptions): Promise<Blob>;
  jobPreview(id: string, options?: PreviewOptions): Promise<Blob>;
  compile(request: PrintRequest | { operaciones: Operacion[] }, options?: CallOptions): Promise<Compiled>;
  printers(options?: CallOptions): Promise<Printer[]>;
  printerStatus(which: { targetHost: string } | { nombreImpresora: string }, options?: CallOptions): Promise<PrinterStatus>;
  /** The URL of GET /events, the token in the query. */
  eventsUrl(options?: { lastEventId?: string | number }): string;
  /** GET /events as an EventSource; "job" and "printer" events arrive parsed. */
  events(options?: EventsOptions): EventSource;
}

export interface PrinterEvent {
  estado: PrinterStatus;
  nombreImpresora?: string;
  targetHost?: string;
}

export interface EventsOptions {
  onJob?: (job: Job, event: MessageEvent) => void;
  onPrinter?: (printer: PrinterEvent, event: MessageEvent) => void;
  onError?: (event: Event) => void;
  lastEventId?: string | number;
  /** Another EventSource implementation (Node.js has none of its own). */
  EventSource?: typeof EventSource;
}

/** The bytes as the stub printer's .txt file shows them. */
export declare function readableDump(bytes: Iterable<number>): string;
export declare function decodeBase64(text: string): Uint8Array;
