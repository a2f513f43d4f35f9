// The console page: everything shown comes from the server's event stream
// (/events); every button posts one action (/action).
"use strict";

const $ = (id) => document.getElementById(id);
const el = (tag, attrs = {}, text) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
};

function act(body) {
  return fetch("/action", { method: "POST", headers: { "Content-Type": "application/json" },
                            body: JSON.stringify(body) });
}

function addLine(list, li, keep = 300) {
  const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.appendChild(li);
  while (list.children.length > keep) list.removeChild(list.firstChild);
  if (atBottom) list.scrollTop = list.scrollHeight;
}

function kvTable(table, pairs) {
  table.replaceChildren(...pairs.map(([k, v]) => {
    const tr = el("tr");
    tr.append(el("td", {}, k), el("td", {}, v));
    return tr;
  }));
}

const FLAGS = ["gnss", "storage", "gsm", "server", "camera", "wifi"];

const handlers = {
  realtime(j) {
    const d = j.device || {}, g = j.gps || {}, a = j.authen || {}, t = j.transmit || {}, s = j.session || {};
    $("flags").replaceChildren(...FLAGS.map((f) => el("span", { class: d[f] ? "on" : "off", "data-flag": f }, f)));
    $("gnss").textContent = `GNSS ${g.status ? "fix" : "no fix"} ${(+g.lat).toFixed(6)}, ${(+g.lng).toFixed(6)} ` +
      `${g.speed} km/h ${g.satellite} sat`;
    const w = (j.warning || {}).message || "";
    $("warning").textContent = w || "no prompt playing";
    $("warning").dataset.empty = w ? "0" : "1";
    kvTable($("realtime"), [
      ["network", `${d.networkOperatorName} ${d.networkAccessTechnologySelected} (${d.networkSignalQuality})`],
      ["verification", `${a.successVerifyCounter}/${a.totalVerifyCounter}, last ${a.lastVerifyResult}, ` +
        `ratio ${a.successVerifyRatio}%, face ${a.faceDetectionStatus ? "seen" : "–"} ` +
        `${a.faceRecognitionStatus ? "recognised" : ""} (value ${a.recognitionCurrentValue}/${a.recognitionThreshold})`],
      ["sent GNSS", `${t.successTransmitGpsCounter}/${t.totalTransmitGpsCounter}`],
      ["sent verification", `${t.successTransmitVerifyCounter}/${t.totalTransmitVerifyCounter}`],
      ["session", `${(+s.totalDis).toFixed(0)} m, ${(+s.totalTime).toFixed(0)} s, 24 h: ${(+s.totalTimeIn24h).toFixed(0)}`],
      ["device time", j.currentDate || ""],
    ]);
  },
  nonrealtime(j) {
    const d = j.device || {}, st = j.student || {}, te = j.teacher || {}, se = j.session || {}, v = j.vehicle || {};
    $("who-teacher").textContent = te.code ? `${te.name} (${te.code})` : "–";
    $("who-student").textContent = st.code ? `${st.name} (${st.code})` : "–";
    kvTable($("nonrealtime"), [
      ["device", `${d.seri} ${d.firmwareVersion} ${d.cameraResolution}, card ${d.sdCardFree}/${d.sdCardTotal} MiB`],
      ["vehicle", `${v.plate} ${(j.trainingCenter || {}).name || ""}`],
      ["session", se.id ? `${se.id} since ${se.loginDate}` : "none"],
      ["student", st.code ? `${st.name} ${st.courseCode}: ${(+st.totalTime).toFixed(0)} s, ${(+st.totalDis).toFixed(0)} m; ` +
        `remaining ${(+st.totalRemainingTime).toFixed(0)} s, ${(+st.totalRemainingDis).toFixed(0)} m` : "–"],
      ["teacher", te.code ? `${te.name} (${te.code})` : "–"],
    ]);
  },
  avatar_teacher(j) { $("avatar-teacher").src = j.url; },
  avatar_student(j) { $("avatar-student").src = j.url; },
  picture_logout(j) { $("picture-logout").src = j.url; },
  cards(j) {
    for (const who of ["teacher", "student"]) {
      const list = j[who + "s"] || [];
      $("cards-" + who).replaceChildren(...list.map((c) => {
        const b = el("button", { "data-who": who, "data-code": c.code, class: "card" }, `▣ ${c.code} ${c.name}`);
        b.onclick = () => act({ do: "login_card", who, code: c.code });
        return b;
      }));
    }
  },
  reply(j) {
    const cls = j.ok === true ? "ok" : j.ok === false ? "refused" : "wait";
    const li = el("li", { class: cls, "data-action": j.action },
                  `${j.at} [${j.action}] ${j.ok === false ? "REFUSED " : ""}${j.path ? j.path + ": " : ""}${j.text}`);
    addLine($("replies"), li);
  },
  record(j) {
    const b = j.body || {};
    const t = new Date(j.at * 1000).toLocaleTimeString();
    const li = el("li", { "data-key": j.key }, `${t} ${j.key} ` + JSON.stringify(b));
    addLine($("records"), li);
  },
  broker(j) { $("broker-state").textContent = j.connected ? "(connected)" : "(not connected)"; },
  track(j) { drawTrack(j.points || []); },
  db(j) {
    $("db-folder").textContent = j.folder || "(no session yet)";
    const parts = [];
    for (const [name, t] of Object.entries(j.tables || {})) {
      const wrap = el("div", { class: "wrap" });
      const table = el("table", { "data-table": name });
      const head = el("tr");
      t.columns.forEach((c) => head.appendChild(el("th", {}, c)));
      table.appendChild(head);
      for (const r of t.rows) {
        const tr = el("tr");
        r.forEach((v) => tr.appendChild(el("td", {}, String(v))));
        table.appendChild(tr);
      }
      parts.push(el("div", {}, `${name}: ${t.total} rows (newest first)`), wrap);
      wrap.appendChild(table);
    }
    $("db").replaceChildren(...parts);
    const pics = (j.pictures || []);
    $("pictures").replaceChildren(...pics.map((p) => {
      const img = el("img", { src: "/session-file?p=" + encodeURIComponent(p), title: p, alt: p });
      return img;
    }));
  },
  jt808(j) {
    const body = Object.entries(j).filter(([k]) => !["time", "event"].includes(k))
      .map(([k, v]) => `${k}=${typeof v === "object" ? JSON.stringify(v) : v}`).join(" ");
    addLine($("jt808"), el("li", {}, `${new Date(j.time * 1000).toLocaleTimeString()} ${j.event} ${body}`));
  },
  log(j) { addLine($("log"), el("li", {}, j), 400); },
  prompt(j) {
    const li = el("li", { "data-prompt": j.name }, `#${j.n} ${j.name} `);
    const audio = el("audio", { controls: "", preload: "none", src: j.url });
    li.appendChild(audio);
    addLine($("prompts"), li);
    if ($("autoplay").checked && Date.now() / 1000 - j.at < 5) audio.play().catch(() => {});
  },
  peers(j) {
    $("peer-state").textContent = Object.entries(j).map(([k, v]) => `${k}: ${v}`).join(" · ");
  },
  choices(j) {
    $("cam-source").replaceChildren(el("option", { value: "pattern" }, "pattern"),
      ...j.faces.map((f) => el("option", { value: f }, f)));
    $("scenarios").replaceChildren(...j.scenarios.map((s) => {
      const b = el("button", { "data-scenario": s }, s);
      b.onclick = () => act({ do: "scenario", name: s });
      return b;
    }));
    $("backend-modes").replaceChildren(...j.backend_modes.map((m) => {
      const b = el("button", { "data-mode": m }, m);
      b.onclick = () => act({ do: "backend_mode", mode: m });
      return b;
    }));
    $("fw-name").replaceChildren(...j.firmwares.map((f) => el("option", { value: f }, f)));
    $("jt-command").replaceChildren(...j.jt808.map((c) => el("option", { value: c }, c)));
  },
};

function drawTrack(points) {
  const c = $("track"), g = c.getContext("2d");
  g.clearRect(0, 0, c.width, c.height);
  g.fillStyle = "#778";
  g.font = "11px sans-serif";
  if (!points.length) { g.fillText("no position yet", 10, 20); return; }
  let [a, b, cLat, dLng] = [Infinity, -Infinity, Infinity, -Infinity];
  for (const [lat, lng] of points) { a = Math.min(a, lat); b = Math.max(b, lat); cLat = Math.min(cLat, lng); dLng = Math.max(dLng, lng); }
  const pad = 20, kx = Math.cos(((a + b) / 2) * Math.PI / 180);
  const w = Math.max((dLng - cLat) * kx, 1e-5), h = Math.max(b - a, 1e-5);
  const s = Math.min((c.width - 2 * pad) / w, (c.height - 2 * pad) / h);
  const X = (lng) => pad + (lng - cLat) * kx * s, Y = (lat) => c.height - pad - (lat - a) * s;
  g.strokeStyle = "#2b6cb0"; g.lineWidth = 2; g.beginPath();
  points.forEach(([lat, lng], i) => (i ? g.lineTo(X(lng), Y(lat)) : g.moveTo(X(lng), Y(lat))));
  g.stroke();
  const [lat, lng] = points[points.length - 1];
  g.fillStyle = "#c53030"; g.beginPath(); g.arc(X(lng), Y(lat), 5, 0, 2 * Math.PI); g.fill();
  g.fillStyle = "#445";
  g.fillText(`${points.length} positions, ${((b - a) * 111320).toFixed(0)} m × ${((dLng - cLat) * 111320 * kx).toFixed(0)} m`, 8, 14);
}

function connect() {
  const es = new EventSource("/events");
  let opened = false;
  es.onopen = () => {
    // A new stream starts with everything kept: the lists are filled afresh.
    if (opened) ["replies", "records", "jt808", "log", "prompts"].forEach((id) => $(id).replaceChildren());
    opened = true;
    $("link").textContent = "live";
    $("link").className = "link up";
  };
  es.onerror = () => { $("link").textContent = "reconnecting…"; $("link").className = "link down"; };
  for (const name of Object.keys(handlers)) {
    es.addEventListener(name, (ev) => {
      try { handlers[name](JSON.parse(ev.data)); } catch (e) { console.error(name, e); }
    });
  }
}

// Live pictures: the newest JPEG of each decoder, fetched about twice a second.
// Each picture is fetched once and shown from memory, so the element always
// holds a whole picture.
async function refreshVideo(name) {
  const img = $("live-" + name);
  let wait = 1000;
  try {
    const r = await fetch(`/live/${name}.jpg?t=${Date.now()}`, { cache: "no-store" });
    if (r.ok) {
      const url = URL.createObjectURL(await r.blob());
      const old = img.src;
      img.onload = () => { if (old.startsWith("blob:")) URL.revokeObjectURL(old); };
      img.src = url;
      wait = 500;
    }
  } catch (e) { /* the console is restarting: try again */ }
  setTimeout(() => refreshVideo(name), wait);
}

function wire() {
  document.querySelectorAll("form.code").forEach((f) => f.onsubmit = (e) => {
    e.preventDefault();
    const code = f.code.value.trim();
    if (code) act({ do: "login_code", who: f.dataset.who, code });
  });
  document.querySelectorAll("button.logout").forEach((b) => b.onclick = () => act({ do: "logout", who: b.dataset.who }));
  $("btn-start").onclick = () => act({ do: "start" });
  $("btn-finish").onclick = () => act({ do: "finish" });
  $("btn-export").onclick = () => act({ do: "export" });
  $("btn-face").onclick = () => act({ do: "face_status" });
  $("cam-form").onsubmit = (e) => {
    e.preventDefault();
    const f = e.target;
    act({ do: "camera", cam: f.cam.value, source: f.file.value.trim() || f.source.value });
  };
  $("sms-form").onsubmit = (e) => { e.preventDefault(); act({ do: "sms", number: e.target.number.value, text: e.target.text.value }); };
  document.querySelectorAll("[data-broker]").forEach((b) => b.onclick = () => act({ do: "broker", verb: b.dataset.broker }));
  document.querySelectorAll("[data-card]").forEach((b) => b.onclick = () => act({ do: "storage_card", verb: b.dataset.card }));
  document.querySelectorAll("#fw-form button").forEach((b) => b.onclick = (e) => {
    e.preventDefault();
    act({ do: "firmware", name: $("fw-name").value, step: b.dataset.step });
  });
  $("jt-form").onsubmit = (e) => { e.preventDefault(); act({ do: "jt808", command: e.target.command.value, args: e.target.args.value }); };
}

wire();
connect();
["cam0", "cam1", "live"].forEach(refreshVideo);
