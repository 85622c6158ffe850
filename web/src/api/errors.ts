// Classification of the failure texts the main window shows: an ordered table of patterns
// gives each text a kind, a title and a hint. The same kinds decide which dictations are
// retried or kept for resend and what the error counters report.
import { failureText } from "@/shell";
import {
  openAccessibilitySettings,
  openInputMonitoringSettings,
  openMicrophoneSettings,
} from "@/lib/system-settings";

export interface ErrorRule {
  kind: string;
  rx: RegExp;
  title: string;
  hint: string;
}

export interface ClassifiedError {
  kind: string;
  title: string;
  hint: string;
  /** The text that was classified. */
  raw: string;
}

/**
 * The first row whose pattern is found anywhere in the text wins. Status numbers count only as
 * whole numbers: no letter or digit of any script right before or after them.
 */
export const errorRules: readonly ErrorRule[] = [
  {
    kind: "rate_limit",
    rx: /429|rate.?limit|too many requests/i,
    title: "Rate limit",
    hint: "Провайдер вернул 429. Подожди минуту — Talvo сама повторит запрос.",
  },
  {
    kind: "auth_unavailable",
    rx: /norik_unavailable|auth dependency unavailable/i,
    title: "Сессия не проверена",
    hint: "Временный сбой проверки сессии Norik. Запись сохранена — повтори через минуту.",
  },
  {
    kind: "auth",
    rx: /(?<![\p{L}\p{N}])401(?![\p{L}\p{N}])|unauthor|invalid.+key|invalid.+token/iu,
    title: "Auth не принят",
    hint: "Сессия Norik истекла или не принята. Войди заново через Norik.",
  },
  {
    kind: "server_error",
    rx: /(?<![\p{L}\p{N}])50[0-4](?![\p{L}\p{N}])|bad gateway|service unavailable|gateway timeout|internal server error/iu,
    title: "Сервер недоступен",
    hint: "Сервис временно перегружен или недоступен. Запись сохранена — повторю автоматически.",
  },
  {
    kind: "backend_down",
    rx: /backend.+down|connection refused.+127\.0\.0\.1|sidecar/i,
    title: "Backend не отвечает",
    hint: "Sidecar упал — перезапусти Talvo. Лог в Console.app фильтр «talvo-backend».",
  },
  {
    kind: "no_network",
    rx: /failed to fetch|load failed|network|timeout|timed out|error sending request|request error|connection (reset|refused|closed|aborted)|broken pipe|tcp connect|ENOTFOUND|ECONNREFUSED|ECONNRESET|EPIPE|dns/i,
    title: "Нет сети",
    hint: "Нет связи с сервером. Запись сохранена — повторю автоматически, когда сеть вернётся.",
  },
  {
    kind: "mic_denied",
    rx: /permission.+den|NotAllowedError|microphone.+access/i,
    title: "Доступ к микрофону не выдан",
    hint: "Открой Privacy → Microphone и добавь Talvo.",
  },
  {
    kind: "macos_permission",
    rx: /Input Monitoring|Accessibility|CGEventTap|AXIsProcessTrusted|modifier.?hotkey/i,
    title: "macOS permission не выдан",
    hint: "Открой Privacy & Security → Input Monitoring и Accessibility, добавь Talvo в оба списка, включи галки и полностью перезапусти приложение через Cmd+Q.",
  },
  {
    kind: "selection_empty",
    rx: /selection.+empty|highlight some text/i,
    title: "Нет выделения",
    hint: "Выдели текст в фронтмост-приложении и нажми Command Mode hotkey.",
  },
  {
    kind: "no_provider_key",
    rx: /no.+credential|missing.+key|provider.+not.+configured/i,
    title: "Provider не настроен",
    hint: "Backend без provider-ключа. Войди заново через Norik; если повторяется — проблема на стороне сервиса.",
  },
];

const fallback = {
  kind: "unknown",
  title: "Pipeline ошибка",
  hint: "Подробности ниже. Если повторяется — открой Console и пришли лог в баг-репорт.",
};

export function classifyError(text: string): ClassifiedError {
  const rule = errorRules.find((r) => r.rx.test(text)) ?? fallback;
  return { kind: rule.kind, title: rule.title, hint: rule.hint, raw: text };
}

/** The message of an error, or its text form. */
export function errorText(e: unknown): string {
  return failureText(e);
}

/** A failure for lack of network (the dictations kept for resend). */
export function isNoNetworkError(e: unknown): boolean {
  return classifyError(errorText(e)).kind === "no_network";
}

/** A refused session (the request has already renewed it once and failed again). */
export function isAuthError(e: unknown): boolean {
  return classifyError(errorText(e)).kind === "auth";
}

/** Kinds after which the banner may offer local recognition. */
export const switchToLocalKinds: readonly string[] = ["no_network", "server_error"];

export interface ErrorAction {
  label: string;
  run: () => Promise<void>;
}

/** The banner's buttons per kind; kinds not listed have none. */
export const errorActions: Readonly<Record<string, readonly ErrorAction[]>> = {
  mic_denied: [{ label: "Privacy → Microphone", run: openMicrophoneSettings }],
  macos_permission: [
    { label: "Input Monitoring", run: openInputMonitoringSettings },
    { label: "Accessibility", run: openAccessibilitySettings },
  ],
};
