// JSON records exchanged with the native side, as the commands and events carry them.

export type Json = null | boolean | number | bigint | string | Json[] | { [k: string]: Json };
export type JsonObject = { [k: string]: Json };

export type FieldType =
  | { kind: "string" }
  | { kind: "integer"; min: number; max: number }
  | { kind: "dropdown"; options: string[] }
  | { kind: "bool" };

export interface FieldDescriptor {
  name: string;
  label: string;
  fieldType: FieldType;
  /** The page's own mark: the field may not be left blank. */
  required?: boolean;
}

export interface CommTypeInfo {
  comm_type: string;
  view_id: string;
  is_server: boolean;
}

/**
 * What a new connection of a driver starts with on one transport: the transport settings (the
 * driver's port filled in), the port of its TLS form when it has one, and the protocol settings
 * it reads there when they differ from the driver's list (a broker reads fewer than a client).
 */
export interface TransportDefaults {
  commType: string;
  connection: JsonObject;
  tlsPort?: number;
  /** The boolean setting that switches to the TLS port ("tls", or a driver's own). */
  tlsSetting?: string;
  settingsFields?: FieldDescriptor[];
}

/**
 * The data type a new variable of a driver starts with: where its address field `field` holds
 * `value` (an area), or for every other variable when the rule names no field.
 */
export interface NewVariableType {
  field?: string;
  value?: string;
  typeName: string;
  sizeInBits: number;
}

export interface IoSystemInfo {
  name: string;
  ioType: string;
  settingsViewId: string;
  variableFields: FieldDescriptor[];
  /** Absent from a program that predates it. */
  newVariableTypes?: NewVariableType[];
  settingsFields: FieldDescriptor[];
  supportedCommTypes: string[];
  isPolling: boolean;
  supportsMemory: boolean;
  supportsMemoryWrite: boolean;
  transports?: TransportDefaults[];
}

export interface RegistrySnapshot {
  comm_types: CommTypeInfo[];
  io_systems: IoSystemInfo[];
}

export interface VariableDef {
  name: string;
  typeName: string;
  sizeInBits: number;
  write: boolean;
  comment: string;
  parameters: Record<string, string>;
  customData: Record<string, string>;
}

export interface Connection {
  id: string;
  name: string;
  ioName: string;
  commType: string;
  connection: JsonObject;
  pollPeriodMs: number;
  settings: JsonObject;
  variables: VariableDef[];
  signalGen: Json;
  stModel: Json;
  createdAt: number;
  updatedAt: number;
}

export interface ConnectionSummary {
  id: string;
  name: string;
  ioName: string;
  commType: string;
  address: string;
  isServer: boolean;
  target: string;
  variableCount: number;
  writeCount: number;
  updatedAt: number;
}

export type LinkState = "Undefined" | "Connecting" | "Connected" | "Idle" | "Error" | "Disconnected";

export interface ConnectionStatus {
  state: LinkState;
  detail: string;
  connectionId: string | null;
}

export interface KpiArraySnapshot {
  count: number;
  current: number | null;
  min: number | null;
  max: number | null;
  avg: number | null;
  stdDev: number | null;
}

export interface KpiGoodBadSnapshot {
  good: number;
  bad: number;
  quality: number | null;
}

export interface ConnectionStats {
  readTime: KpiArraySnapshot;
  writeTime: KpiArraySnapshot;
  readQuality: KpiGoodBadSnapshot;
  writeQuality: KpiGoodBadSnapshot;
  missedCount: number;
  lostCount: number;
  lossRate: number | null;
  readUsage: number | null;
  pollPeriodMs: number;
  connectedSinceMs: number;
  delivery: string;
  event: JsonObject;
  lastMessageMs: number;
}

export interface ValueUpdate {
  name: string;
  value: Json;
  ok: boolean;
  error: string;
}

export interface WriteStatus {
  name: string;
  error: string | null;
  retrying: boolean;
}

export interface WriteRequest {
  name: string;
  value: Json;
}

export interface PollBlockVarMeta {
  name: string;
  relOffset: number;
  bit: number;
}

export interface PollRequestBlock {
  key: string;
  offset: number;
  length: number;
  ok: boolean | null;
  error: string;
  vars: PollBlockVarMeta[];
}

export interface MemoryBlock {
  offset: number;
  bytes: number[];
}

export interface MemVarSpan {
  name: string;
  offset: number;
  bit: number;
  sizeInBits: number;
}

export interface MemoryArea {
  key: string;
  blocks: MemoryBlock[];
  vars: MemVarSpan[];
  ok: boolean | null;
}

export interface MemoryHit {
  key: string;
  offset: number;
  decoderId: string;
  length: number;
}

export interface DecodeRow {
  name: string;
  value: string;
}

export interface SnapshotHeader {
  id: string;
  name: string;
  takenAtMs: number;
  valueCount: number;
}

export interface SnapshotValue {
  key: string;
  typeName: string;
  value: Json;
}

export interface DiffRow {
  key: string;
  typeName: string;
  valA: Json;
  valB: Json;
}

export interface ReplayHeader {
  id: string;
  name: string;
  createdAtMs: number;
  itemCount: number;
  durationMs: number;
}

export interface ReplayState {
  mode: "stopped" | "paused" | "playing" | "recording";
  playingId: string | null;
  currentIndex: number;
  totalItems: number;
  speed: number | null;
  cycle: boolean;
}

export interface ServerStats {
  connectedClients: number;
  extReads: number;
  repliesEnabled: boolean;
}

export interface ServerRequestLog {
  columns: string[];
  rows: { timestampMs: number; data: [string, string][] }[];
}

export interface CaptureStatus {
  [k: string]: Json;
}

export type LogEntryType = "ioRead" | "ioWrite" | "stateChange" | "event" | "system";
export type LogMark = "info" | "warning" | "error";

export interface LogEntry {
  id: number;
  timestampMs: number;
  rawText: string;
  entryType: LogEntryType;
  variable: string | null;
  beforeValue: string | null;
  afterValue: string | null;
  mark: LogMark | null;
  sourceId: number;
  sourceLine: number | null;
}

export interface SinkInfo {
  persistent: boolean;
  path: string | null;
  bytes: number;
  capacityBytes: number | null;
}

export interface SourceInfo {
  id: number;
  label: string;
  kind: "app" | "file";
  entryCount: number;
}

export interface LogQuery {
  fromMs?: number | null;
  toMs?: number | null;
  variable?: string | null;
  textContains?: string | null;
  types?: LogEntryType[] | null;
  marksOnly?: boolean;
  showIgnored?: boolean;
  limit?: number | null;
  offset?: number | null;
}

export interface TableRequest {
  sourceId: number;
  variable: string | null;
  header: string;
}

export interface LogTable {
  headers: string[];
  rows: { timestampMs: number; cells: ({ before: string | null; after: string | null; entryType: LogEntryType } | null)[] }[];
}

export interface McpConfig {
  enabled: boolean;
  port: number;
  bindAll: boolean;
}

export interface McpStatus {
  running: boolean;
  port: number;
  address: string;
  clients: number;
  /** The bearer token clients beyond loopback must send; given to the local page only. */
  token?: string | null;
}

export type ShareRole = "viewer" | "operator";

export interface LanShareConfig {
  enabled: boolean;
  port: number;
  key: string;
  pin: string;
  role: ShareRole;
  allowWrites: boolean;
  serveUi: boolean;
  tls?: boolean;
}

export interface LanShareStatus {
  running: boolean;
  port: number;
  viewers: number;
  locked: boolean;
  addresses: string[];
  tlsFingerprint?: string | null;
}

export interface TrustPin {
  peer: string;
  fingerprint: string;
}

export interface LoaderInfo {
  id: string;
  group: string;
  name: string;
  needsFile: boolean;
  needsHost: boolean;
  hostPrompt?: { label: string; placeholder: string };
  supportsMultiFile: boolean;
  ioSystems: string[];
}

export interface VarMachineDto {
  name: string;
  hostname: string;
  parameters: Json;
}

export interface LoadVariablesResult {
  variables: VariableDef[];
  metadata: Json;
}
