// The shell's test page: a field and buttons that call the test host's
// commands through window.__TALVOR__, and a log of what came back.
const root = document.getElementById("root");
root.innerHTML = `
  <h1 id="heading">Shell test page</h1>
  <input id="text" placeholder="text to echo" spellcheck="false" />
  <button id="echo">Echo</button>
  <button id="fail">Fail</button>
  <button id="ticks">Ticks</button>
  <p id="result"></p>
  <ol id="events"></ol>`;

const result = document.getElementById("result");
const show = (text) => { result.textContent = text; };
const bridge = window.__TALVOR__;

document.getElementById("echo").addEventListener("click", () => {
  bridge.invoke("echo", { text: document.getElementById("text").value })
    .then((value) => show("ok: " + JSON.stringify(value)), (error) => show("error: " + error));
});
document.getElementById("fail").addEventListener("click", () => {
  bridge.invoke("fail", {}).then((value) => show("ok: " + JSON.stringify(value)),
                                 (error) => show("error: " + error));
});
document.getElementById("ticks").addEventListener("click", async () => {
  const id = await bridge.listen("tick", (payload) => {
    const item = document.createElement("li");
    item.textContent = JSON.stringify(payload);
    document.getElementById("events").append(item);
  });
  try {
    const count = await bridge.invoke("ticks", { count: 3 });
    const seen = document.getElementById("events").children.length;
    show(`ok: ${count} after ${seen} events`);
  } finally {
    await bridge.unlisten("tick", id);
  }
});
document.body.dataset.ready = "true";
