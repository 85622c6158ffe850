// Stand-in page used until the web interface has a build: shows which window this is.
const root = document.getElementById("root");
const bridge = window.__TALVO_BRIDGE__;
root.textContent = bridge ? `Talvo (${bridge.label})` : "Talvo";
