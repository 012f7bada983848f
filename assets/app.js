"use strict";
// Panel behaviour: polls the service, fills and saves the configuration form, starts runs, decodes
// command lines while they are typed, and shows the status chips and the live event log.

const POLL_MS = 1500;
const DECODE_MS = 350;
const TOAST_MS = 3200;
const TOAST_FADE_MS = 300;
const LOG_MAX_ROWS = 600;
const DEFAULT_PORT = "1824";

const MARKS = {
  "tx": "→",
  "rx": "←",
  "rx-error": "←!",
  "event": "⚡",
  "mqtt": "◆",
  "error": "!",
  "start": ">>>",
  "done": "=",
  "info": "·",
};

let lastLogId = 0;
let dirty = false;
let suppressDirty = false;
let firstLoad = true;
window.__cfg = null;

// Counts edits, so that a save only clears "dirty" when nothing was typed while it was in flight.
let editCount = 0;
// Polls are not chained, so answers may come back out of order: okShown is the newest poll whose
// answer has been shown. A failure older than that says nothing about the service now.
let pollSeq = 0;
let okShown = 0;
// Resolves the open dialog; null while none is open.
let modalFinish = null;

const $ = (id) => document.getElementById(id);

function esc(value) {
  if (value === undefined || value === null) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

// ---- dialog and toasts ----

function showModal(title, body, buttons) {
  if (modalFinish) modalFinish(null);
  const modal = $("modal");
  const actions = $("modalActions");
  $("modalTitle").textContent = title;
  $("modalBody").innerHTML = body;
  actions.textContent = "";
  return new Promise((resolve) => {
    const onKey = (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        finish(null);
      }
    };
    const finish = (value) => {
      if (modalFinish !== finish) return;
      modalFinish = null;
      document.removeEventListener("keydown", onKey, true);
      modal.classList.remove("is-open");
      resolve(value);
    };
    modalFinish = finish;
    for (const b of buttons) {
      const btn = document.createElement("button");
      btn.type = "button";
      btn.className = "btn btn--" + (b.style || "ghost");
      btn.textContent = b.label;
      btn.addEventListener("click", () => finish(b.value));
      actions.appendChild(btn);
    }
    document.addEventListener("keydown", onKey, true);
    modal.classList.add("is-open");
    if (actions.firstElementChild) actions.firstElementChild.focus();
  });
}

async function confirmModal(title, body, yesLabel = "Да", yesStyle = "primary") {
  const answer = await showModal(title, body, [
    { label: "Отмена", value: false },
    { label: yesLabel, value: true, style: yesStyle },
  ]);
  return answer === true;
}

function infoModal(title, body) {
  return showModal(title, body, [{ label: "Понятно", value: true }]);
}

function toast(text, kind) {
  const el = document.createElement("div");
  el.className = "toast" + (kind ? " toast--" + kind : "");
  el.textContent = text;
  $("toasts").appendChild(el);
  setTimeout(() => {
    el.classList.add("is-hiding");
    setTimeout(() => el.remove(), TOAST_FADE_MS);
  }, TOAST_MS);
  return el;
}

// ---- addresses ----

function splitAddr(addr) {
  const s = addr === undefined || addr === null ? "" : String(addr);
  const i = s.lastIndexOf(":");
  if (i < 0) return { ip: s, port: "" };
  return { ip: s.slice(0, i), port: s.slice(i + 1) };
}

function joinAddr(ip, port) {
  const host = String(ip ?? "").trim();
  const p = String(port ?? "").trim();
  if (!host) return "";
  if (!p) return host;
  return host + ":" + p;
}

function cardAddr(card) {
  return joinAddr(card.querySelector(".ctrl-ip").value, card.querySelector(".ctrl-port").value);
}

// ---- dirty state ----

function markDirty() {
  if (suppressDirty) return;
  dirty = true;
  editCount++;
  $("btnSave").classList.add("btn--accent");
}

function markClean() {
  dirty = false;
  $("btnSave").classList.remove("btn--accent");
}

// ---- controller cards and command rows ----

function setHint(info, text, state) {
  info.textContent = text;
  info.classList.toggle("is-ok", state === "ok");
  info.classList.toggle("is-err", state === "err");
}

async function decodeRow(row) {
  const info = row.querySelector(".cmd-info");
  const text = row.querySelector(".cmd-hex").value.trim();
  // Only the answer to the newest request of the row may change its hint.
  const seq = (row.decodeSeq = (row.decodeSeq || 0) + 1);
  if (!text) {
    setHint(info, "", "");
    return;
  }
  let d;
  try {
    const r = await fetch("/api/decode?hex=" + encodeURIComponent(text), { cache: "no-store" });
    d = await r.json();
  } catch {
    return;
  }
  if (seq !== row.decodeSeq || !d || typeof d !== "object") return;
  if (d.ok) {
    setHint(info, d.flag + " " + d.cmd + (d.crcFixed ? " · CRC пересчитается" : ""), "ok");
  } else {
    setHint(info, String(d.error ?? ""), "err");
  }
}

function addCommandRow(list, cmd) {
  const c = cmd || {};
  const row = $("tplCommand").content.firstElementChild.cloneNode(true);
  const enabled = row.querySelector(".cmd-enabled");
  const hex = row.querySelector(".cmd-hex");
  const comment = row.querySelector(".cmd-comment");
  enabled.checked = c.enabled !== false;
  hex.value = c.hex ?? "";
  comment.value = c.comment ?? "";

  let timer = 0;
  hex.addEventListener("input", () => {
    markDirty();
    clearTimeout(timer);
    timer = setTimeout(() => decodeRow(row), DECODE_MS);
  });
  comment.addEventListener("input", markDirty);
  enabled.addEventListener("change", markDirty);
  row.querySelector(".cmd-del").addEventListener("click", async () => {
    const text = hex.value.trim();
    const body = text
      ? "Будет удалена строка:<br><code>" + esc(text) + "</code>"
      : "Пустая строка будет удалена.";
    if (!(await confirmModal("Удалить команду?", body, "Удалить", "danger"))) return;
    clearTimeout(timer);
    row.remove();
    markDirty();
  });

  list.appendChild(row);
  if (hex.value !== "") decodeRow(row);
  return row;
}

function addController(ctrl) {
  const c = ctrl || {};
  const card = $("tplController").content.firstElementChild.cloneNode(true);
  const enabled = card.querySelector(".ctrl-enabled");
  const name = card.querySelector(".ctrl-name");
  const ip = card.querySelector(".ctrl-ip");
  const port = card.querySelector(".ctrl-port");
  const list = card.querySelector(".cmd-list");

  enabled.checked = c.enabled !== false;
  card.classList.toggle("ctrl--off", !enabled.checked);
  name.value = c.name ?? "";
  const addr = splitAddr(c.addr);
  ip.value = addr.ip;
  port.value = addr.port;
  for (const cmd of Array.isArray(c.voverizu) ? c.voverizu : []) addCommandRow(list, cmd);

  enabled.addEventListener("change", () => {
    card.classList.toggle("ctrl--off", !enabled.checked);
    markDirty();
  });
  for (const field of [name, ip, port]) field.addEventListener("input", markDirty);
  card.querySelector(".ctrl-add").addEventListener("click", () => {
    const row = addCommandRow(list);
    markDirty();
    row.querySelector(".cmd-hex").focus();
  });
  card.querySelector(".ctrl-send").addEventListener("click", () => sendOne(card));
  card.querySelector(".ctrl-del").addEventListener("click", () => deleteController(card));

  $("controllers").appendChild(card);
  return card;
}

function refreshEmpty() {
  $("ctrlEmpty").hidden = $("controllers").children.length > 0;
}

async function deleteController(card) {
  const label = card.querySelector(".ctrl-name").value.trim() || cardAddr(card) || "без названия";
  const count = card.querySelectorAll(".cmd").length;
  const body =
    "Контроллер <b>" + esc(label) + "</b> будет удалён вместе с командами (" + count + " шт.)." +
    "<br>Изменение вступит в силу после сохранения.";
  if (!(await confirmModal("Удалить контроллер?", body, "Удалить", "danger"))) return;
  card.remove();
  markDirty();
  refreshEmpty();
}

// ---- configuration form ----

// The number typed in a field, or NaN when the field is empty or holds no number.
function fieldNumber(id) {
  const s = $(id).value.trim();
  return s === "" ? NaN : Number(s);
}

function orDefault(n, fallback) {
  return Number.isNaN(n) || n === 0 ? fallback : n;
}

// The TLS and status fields of the broker card, by configuration key.
const BROKER_MORE = { caFile: "brokerCaFile", certFile: "brokerCertFile", keyFile: "brokerKeyFile", statusTopic: "brokerStatusTopic" };

function statusHint() {
  const p = $("brokerStatusTopic").value.trim();
  $("brokerStatusHint").textContent = p
    ? p + "/state — online/offline, " + p + "/result — итог каждой рассылки (JSON)"
    : "пусто — статус не публикуется";
}

function collectConfig() {
  const cfg = window.__cfg || {};
  const web = cfg.web || {};
  let triggerDelay = fieldNumber("optTriggerDelay");
  if (Number.isNaN(triggerDelay) || triggerDelay < 0) triggerDelay = 0;
  const topics = $("brokerTopics").value
    .split("\n")
    .map((t) => t.trim())
    .filter((t) => t !== "");
  const controllers = [...$("controllers").children].map((card) => ({
    name: card.querySelector(".ctrl-name").value.trim(),
    addr: cardAddr(card),
    enabled: card.querySelector(".ctrl-enabled").checked,
    voverizu: [...card.querySelectorAll(".cmd")]
      .map((row) => ({
        hex: row.querySelector(".cmd-hex").value.trim(),
        comment: row.querySelector(".cmd-comment").value.trim(),
        enabled: row.querySelector(".cmd-enabled").checked,
      }))
      .filter((cmd) => cmd.hex !== ""),
  }));
  return {
    web: {
      listen: web.listen ?? ":8932",
      password: web.password ?? "",
    },
    broker: {
      url: $("brokerUrl").value.trim(),
      user: $("brokerUser").value.trim(),
      pass: $("brokerPass").value,
      clientId: $("brokerClient").value.trim(),
      qos: Number($("brokerQos").value) || 0,
      topics,
      ...Object.fromEntries(Object.entries(BROKER_MORE).map(([key, id]) => [key, $(id).value.trim()])),
    },
    options: {
      triggerDelaySec: triggerDelay,
      delayMs: orDefault(fieldNumber("optDelay"), 200),
      waitMs: orDefault(fieldNumber("optWait"), 2000),
      timeoutMs: orDefault(fieldNumber("optTimeout"), 5000),
      sendOnStart: $("optOnStart").checked,
      keepCrc: $("optKeepCrc").checked,
    },
    controllers,
  };
}

function fillForm(config) {
  suppressDirty = true;
  try {
    const cfg = config || {};
    window.__cfg = cfg;
    const b = cfg.broker || {};
    const o = cfg.options || {};
    $("brokerUrl").value = b.url ?? "";
    $("brokerUser").value = b.user ?? "";
    $("brokerPass").value = b.pass ?? "";
    $("brokerClient").value = b.clientId ?? "";
    $("brokerQos").value = String(b.qos || 0);
    $("brokerTopics").value = (Array.isArray(b.topics) ? b.topics : []).join("\n");
    for (const [key, id] of Object.entries(BROKER_MORE)) $(id).value = b[key] ?? "";
    $("brokerMore").open = Object.keys(BROKER_MORE).some((key) => (b[key] ?? "") !== "");
    statusHint();
    $("optTriggerDelay").value = o.triggerDelaySec ?? 0;
    $("optDelay").value = o.delayMs ?? "";
    $("optWait").value = o.waitMs ?? "";
    $("optTimeout").value = o.timeoutMs ?? "";
    $("optOnStart").checked = o.sendOnStart === true;
    $("optKeepCrc").checked = o.keepCrc === true;
    $("controllers").textContent = "";
    for (const c of Array.isArray(cfg.controllers) ? cfg.controllers : []) addController(c);
    refreshEmpty();
  } finally {
    suppressDirty = false;
  }
  markClean();
}

// Posts the form. Returns "saved", "refused" (the service said why, in a dialog) or null (no usable answer).
async function saveConfig(announce) {
  const editsBefore = editCount;
  let d;
  try {
    const r = await fetch("/api/config", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(collectConfig()),
    });
    d = await r.json();
  } catch {
    return null;
  }
  if (!d || typeof d !== "object") return null;
  if (!d.ok) {
    await infoModal("Не сохранилось", esc(d.error));
    return "refused";
  }
  // Edits typed while the save was in flight were not part of it and stay pending.
  if (editCount === editsBefore) markClean();
  if (Array.isArray(d.problems) && d.problems.length > 0) {
    await infoModal(
      "Сохранено, но есть замечания",
      "Эти команды будут пропущены при отправке:<ul>" +
        d.problems.map((p) => "<li>" + esc(p) + "</li>").join("") +
        "</ul>",
    );
  } else if (announce) {
    toast("Сохранено и применено", "ok");
  }
  return "saved";
}

// ---- sending ----

function askSaveFirst() {
  return showModal(
    "Есть несохранённые правки",
    "Отправлены будут команды из сохранённой конфигурации. Сохранить изменения перед отправкой?",
    [
      { label: "Отмена", value: "skip" },
      { label: "Сохранить и отправить", value: "save" },
    ],
  );
}

async function postSend(addr) {
  const url = addr === undefined ? "/api/send" : "/api/send?addr=" + encodeURIComponent(addr);
  try {
    await fetch(url, { method: "POST" });
    return true;
  } catch {
    // The answer is not examined, but a request that never reached the service must not pass for a run.
    toast("нет связи с сервисом", "err");
    return false;
  }
}

async function sendAll() {
  if (dirty) {
    const answer = await askSaveFirst();
    if (answer === null) return;
    if (answer === "save" && (await saveConfig(false)) !== "saved") return;
  }
  const yes = await confirmModal(
    "Отправить все команды?",
    "Все включённые команды всех включённых контроллеров уйдут прямо сейчас.",
    "Отправить",
  );
  if (!yes) return;
  if (await postSend()) toast("Рассылка запущена — смотрите журнал");
}

async function sendOne(card) {
  const ip = card.querySelector(".ctrl-ip").value.trim();
  if (!ip) {
    toast("Сначала укажите IP-адрес контроллера", "err");
    return;
  }
  let addr = cardAddr(card);
  if (!addr.includes(":")) addr += ":" + DEFAULT_PORT;
  if (dirty) {
    const answer = await askSaveFirst();
    if (answer === null) return;
    // A refused save has shown its dialog; the stored configuration is sent all the same.
    if (answer === "save" && (await saveConfig(false)) === null) return;
  }
  const yes = await confirmModal(
    "Отправить команды?",
    "Все включённые команды контроллера <b>" + esc(addr) + "</b> будут отправлены прямо сейчас.",
    "Отправить",
  );
  if (!yes) return;
  if (await postSend(addr)) toast("Команды отправлены — смотрите журнал");
}

// ---- status and log ----

function setChip(id, text, state) {
  const chip = $(id);
  chip.querySelector(".chip__text").textContent = text;
  chip.classList.toggle("is-ok", state === "ok");
  chip.classList.toggle("is-err", state === "err");
}

function renderStatus(status) {
  const st = status || {};
  const broker = st.brokerConnected === true;
  setChip("chipBroker", broker ? "брокер на связи" : "брокер: нет связи", broker ? "ok" : "err");
  $("chipBroker").title = st.brokerMessage ?? "";

  let tasks = "команд: " + (st.taskCount ?? 0);
  const waiting = Number(st.waitingSec) > 0;
  if (st.sending) tasks += " · идёт рассылка";
  else if (waiting) tasks += " · отправка через " + st.waitingSec + " с";
  setChip("chipTasks", tasks, st.sending || waiting ? "ok" : "");

  const r = st.lastResult || {};
  const last = st.lastSendAt
    ? st.lastSendAt + " · OK " + (r.ok ?? 0) + " / ошибок " + (r.failed ?? 0) + " / без ответа " + (r.noAnswer ?? 0)
    : "отправок ещё не было";
  setChip("chipLast", last, "");
}

function appendLog(entries) {
  const box = $("log");
  const follow = $("logAuto").checked;
  const frag = document.createDocumentFragment();
  for (const e of entries) {
    const kind = String(e.kind ?? "");
    const mark = Object.hasOwn(MARKS, kind) ? MARKS[kind] : "·";
    const row = document.createElement("div");
    row.className = "log__row log--" + kind;
    row.innerHTML =
      '<span class="log__time">' + esc(e.time) + "</span>" +
      '<span class="log__mark">' + esc(mark) + "</span>" +
      '<span class="log__text">' +
      (e.addr ? '<span class="log__addr">[' + esc(e.addr) + "] </span>" : "") +
      esc(e.text) +
      (e.hex ? ' <span class="log__hex">' + esc(e.hex) + "</span>" : "") +
      "</span>";
    frag.appendChild(row);
  }
  box.appendChild(frag);
  while (box.childElementCount > LOG_MAX_ROWS) box.firstElementChild.remove();
  if (follow) box.scrollTop = box.scrollHeight;
}

function connectionLost() {
  setChip("chipBroker", "связь с сервисом потеряна", "err");
}

// One poll of the state. Returns true when the service answered.
async function poll() {
  const seq = ++pollSeq;
  const since = lastLogId;
  let d;
  try {
    const r = await fetch("/api/state?since=" + since, { cache: "no-store" });
    if (!r.ok) throw new Error("HTTP " + r.status);
    d = await r.json();
    if (!d || typeof d !== "object") throw new Error("not an object");
  } catch {
    if (seq > okShown) connectionLost();
    return false;
  }
  // Every answer updates the page, also one that comes after a later poll failed.
  okShown = Math.max(okShown, seq);
  if (firstLoad) {
    fillForm(d.config);
    firstLoad = false;
  }
  renderStatus(d.status);
  const lastId = Number(d.lastId) || 0;
  if (lastId < since) {
    // The count went back: the service has restarted and counts its log from 1 again. Start the view
    // over, so that its start-up entries are shown too; an answer to a poll sent before that start-over
    // has nothing to add.
    if (since === lastLogId) {
      $("log").textContent = "";
      lastLogId = 0;
      poll();
    }
    return true;
  }
  if (Array.isArray(d.log) && d.log.length > 0) {
    // Two polls may carry the same "since"; rows already shown are not shown twice.
    const fresh = d.log.filter((e) => !(Number(e.id) <= lastLogId));
    if (fresh.length > 0) appendLog(fresh);
  }
  if (lastId > lastLogId) lastLogId = lastId;
  return true;
}

// ---- page wiring ----

async function reloadForm() {
  if (dirty) {
    const yes = await confirmModal(
      "Отменить правки?",
      "Форма будет перезаполнена из сохранённой конфигурации, несохранённые изменения пропадут.",
      "Перезагрузить",
      "danger",
    );
    if (!yes) return;
  }
  firstLoad = true;
  await poll();
  if (!firstLoad) toast("Форма обновлена");
}

function addNewController() {
  const card = addController();
  markDirty();
  refreshEmpty();
  card.querySelector(".ctrl-name").focus();
  card.scrollIntoView({ behavior: "smooth", block: "center" });
}

function init() {
  for (const id of ["brokerUrl", "brokerUser", "brokerPass", "brokerClient", "brokerTopics",
    "optTriggerDelay", "optDelay", "optWait", "optTimeout", ...Object.values(BROKER_MORE)]) {
    $(id).addEventListener("input", markDirty);
  }
  $("brokerStatusTopic").addEventListener("input", statusHint);
  for (const id of ["brokerQos", "optOnStart", "optKeepCrc"]) $(id).addEventListener("change", markDirty);

  $("btnReload").addEventListener("click", reloadForm);
  $("btnSave").addEventListener("click", () => saveConfig(true));
  $("btnSendAll").addEventListener("click", sendAll);
  $("btnAddCtrl").addEventListener("click", addNewController);
  $("btnClearLog").addEventListener("click", () => {
    $("log").textContent = "";
  });
  $("modal").addEventListener("click", (e) => {
    if (e.target === e.currentTarget && modalFinish) modalFinish(null);
  });
  window.addEventListener("beforeunload", (e) => {
    if (!dirty) return;
    e.preventDefault();
    e.returnValue = "";
  });

  refreshEmpty();
  poll();
  setInterval(poll, POLL_MS);
}

init();
