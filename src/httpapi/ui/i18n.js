// The page's words in Spanish and English. The browser's preferred languages pick one;
// Spanish when none of them is either.

const texts = {
  es: {
    lang: "English",
    langLabel: "Cambiar el idioma a inglés",
    version: "versión",
    uptime: "en marcha desde hace",
    stub: "modo de prueba (stub)",
    live: "impresión real",
    printers: "Impresoras",
    noPrinters: "No hay impresoras instaladas.",
    testTicket: "Imprimir ticket de prueba",
    testTicketFor: (p) => `Imprimir ticket de prueba en ${p}`,
    testQueued: (p, id) => `Ticket de prueba enviado a ${p} (${id}).`,
    testHeading: "TICKET DE PRUEBA",
    testPrinter: "Impresora",
    testTime: "Hora",
    jobs: "Trabajos",
    noJobs: "La cola está vacía.",
    updated: (t) => `Actualizado ${t}`,
    status: { pending: "pendiente", printing: "imprimiendo", done: "impreso", error: "error", canceled: "cancelado" },
    printer: "Impresora",
    host: "Red",
    source: "Origen",
    attempts: "Intentos",
    created: "Creado",
    changed: "Actualizado",
    nextAttempt: "Próximo intento",
    error: "Error",
    warnings: "Avisos",
    preview: "Vista previa",
    previewAlt: (id) => `Vista previa del trabajo ${id}`,
    previewNone: "No hay vista previa disponible.",
    previewLoading: "Cargando…",
    cancel: "Cancelar",
    cancelFor: (id) => `Cancelar el trabajo ${id}`,
    canceled: (id) => `Trabajo ${id} cancelado.`,
    reprint: "Reimprimir",
    reprintFor: (id) => `Reimprimir el trabajo ${id}`,
    reprintAsk: (id) => `¿Reimprimir el trabajo ${id}?`,
    reprintAskText: "Se imprimirá una copia en la misma impresora. La copia no abre el cajón.",
    reprintYes: "Reimprimir",
    reprintNo: "No reimprimir",
    namedPrinter: "impresora con nombre",
    designer: "Diseñador de tickets",
    reprinted: (id, copy) => `Trabajo ${id} reimpreso como ${copy}.`,
    failed: (msg) => `No se pudo: ${msg}`,
    accessTitle: "El agente no permite el acceso a esta página",
    access401: "El agente tiene un token configurado (QVX_TOKEN). Pegue el token para continuar.",
    access403: (origin) =>
      `El origen de esta página (${origin}) no está en la lista de orígenes permitidos (QVX_ALLOWED_ORIGINS). ` +
      "Pegue el token del agente para continuar, o pida que se añada 127.0.0.1 a la lista.",
    accessBadToken: "El token pegado no es el correcto.",
    tokenLabel: "Token del agente (se guarda solo en esta pestaña)",
    tokenUse: "Usar token",
    tokenForget: "Olvidar el token",
    offline: "No hay conexión con el agente. Se reintenta cada 2 segundos.",
  },
  en: {
    lang: "Español",
    langLabel: "Switch the language to Spanish",
    version: "version",
    uptime: "up for",
    stub: "test mode (stub)",
    live: "real printing",
    printers: "Printers",
    noPrinters: "No printer is installed.",
    testTicket: "Print test ticket",
    testTicketFor: (p) => `Print a test ticket on ${p}`,
    testQueued: (p, id) => `Test ticket sent to ${p} (${id}).`,
    testHeading: "TEST TICKET",
    testPrinter: "Printer",
    testTime: "Time",
    jobs: "Jobs",
    noJobs: "The queue is empty.",
    updated: (t) => `Updated ${t}`,
    status: { pending: "pending", printing: "printing", done: "printed", error: "error", canceled: "canceled" },
    printer: "Printer",
    host: "Network",
    source: "Source",
    attempts: "Attempts",
    created: "Created",
    changed: "Updated",
    nextAttempt: "Next attempt",
    error: "Error",
    warnings: "Warnings",
    preview: "Preview",
    previewAlt: (id) => `Preview of job ${id}`,
    previewNone: "No preview available.",
    previewLoading: "Loading…",
    cancel: "Cancel",
    cancelFor: (id) => `Cancel job ${id}`,
    canceled: (id) => `Job ${id} canceled.`,
    reprint: "Reprint",
    reprintFor: (id) => `Reprint job ${id}`,
    reprintAsk: (id) => `Reprint job ${id}?`,
    reprintAskText: "A copy will print on the same printer. The copy does not open the cash drawer.",
    reprintYes: "Reprint",
    reprintNo: "Do not reprint",
    namedPrinter: "named printer",
    designer: "Ticket designer",
    reprinted: (id, copy) => `Job ${id} reprinted as ${copy}.`,
    failed: (msg) => `Could not: ${msg}`,
    accessTitle: "The agent does not allow this page",
    access401: "The agent has a token set (QVX_TOKEN). Paste the token to go on.",
    access403: (origin) =>
      `This page's origin (${origin}) is not in the allowed origins (QVX_ALLOWED_ORIGINS). ` +
      "Paste the agent's token to go on, or have 127.0.0.1 added to the list.",
    accessBadToken: "The pasted token is not the right one.",
    tokenLabel: "Agent token (kept in this tab only)",
    tokenUse: "Use token",
    tokenForget: "Forget the token",
    offline: "No connection to the agent. Trying again every 2 seconds.",
  },
};

export function pickLanguage(preferred) {
  for (const tag of preferred ?? []) {
    const base = String(tag).toLowerCase().split("-")[0];
    if (base in texts) return base;
  }
  return "es";
}

export function words(lang) {
  return texts[lang] ?? texts.es;
}

export function otherLanguage(lang) {
  return lang === "es" ? "en" : "es";
}
