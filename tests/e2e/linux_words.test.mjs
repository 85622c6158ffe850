// The application on its real Linux backends speaks the desktop's words: accelerators spelled
// Ctrl, Alt, Super, no macOS privacy buttons, and no macOS settings address ever reaches the
// desktop's opener (a stand-in xdg-open records what it is given). Screenshots of the screens
// are kept in the run's artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Session, keepScreenshot, testTokens, waitFor } from "./harness.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing = desktopToolsMissing({ secrets: true });
let desktop, s, opened, output;

before(async () => {
  if (missing) return;
  desktop = await X11Desktop.start({ secrets: true, microphone: true });
  const tools = path.join(desktop.work, "bin");
  opened = path.join(desktop.work, "opened.txt");
  fs.mkdirSync(tools);
  fs.writeFileSync(
    path.join(tools, "xdg-open"),
    `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`,
    {
      mode: 0o755,
    },
  );
  s = await Session.start([], {
    desktop: desktop.env,
    env: { PATH: `${tools}:${process.env.PATH}` },
    output: (output = path.join(desktop.work, "talvo.log")),
  });
  await s.signInWith(testTokens, { onboarded: true });
});
after(async () => {
  if (s) await s.end();
  if (desktop) await desktop.stop();
});

const skip = { skip: missing ? `${missing} is missing` : false };

const keyCaps = (s) =>
  s.exec(
    `return [...document.querySelectorAll('[data-slot="key-cap"]')].map((k) => k.textContent)`,
  );

const rowValue = (s, title) =>
  s.exec(
    `const row = [...document.querySelectorAll('[data-slot="settings-row"]')]
       .find((r) => r.textContent.startsWith(arguments[0]));
     return row?.querySelector('[data-slot="row-value"]')?.textContent ?? null;`,
    [title],
  );

test("accelerators and hints read as the Linux desktop spells them", skip, async () => {
  await s.use("main");
  await s.clickWhenShown("Настройки");
  await waitFor(async () => (await rowValue(s, "Горячая клавиша")) === "Ctrl+Alt+Space", {
    what: "the push-to-talk row in Linux spelling",
  });
  assert.equal(await rowValue(s, "Копировать диктовку"), "Ctrl+Alt+C");
  await keepScreenshot(s, "linux-settings");

  await s.clickWhenShown("Горячая клавиша", "[data-slot=row-title]");
  await waitFor(async () => (await keyCaps(s)).join(" ") === "Ctrl Alt Space", {
    what: "the key caps in Linux spelling",
  });
  const text = await s.pageText();
  assert.doesNotMatch(text, /Input Monitoring|Accessibility|[⌘⌥⌃⇧]/);
  await keepScreenshot(s, "linux-hotkey");
  await s.clickWhenShown("Назад");

  await s.clickWhenShown("Копировать диктовку", "[data-slot=row-title]");
  await s.waitText(/вставишь руками Ctrl\+V куда угодно/, "the paste chord in Linux spelling");
  await keepScreenshot(s, "linux-copy-hotkey");
});

test(
  "a start with a keyring and a sound system prints nothing at warning level, nor below info",
  skip,
  async () => {
    await s.use("main");
    // The microphone list makes PortAudio probe ALSA and JACK.
    const listed = await s.invoke("list_input_devices");
    assert.equal(listed.ok, true, listed.error);
    const lines = fs.readFileSync(output, "utf8").split("\n");
    assert.deepEqual(
      lines.filter((l) => /\] \[(warning|error|critical)\] /.test(l)),
      [],
    );
    // The sound libraries' probing reaches the log (at debug), never the terminal on its own.
    const raw = lines.filter((l) => !/^\[\d{4}-\d\d-\d\d /.test(l));
    assert.deepEqual(
      raw.filter((l) => /ALSA|Expression '|jack|JACK|Cannot connect to server/.test(l)),
      [],
    );
    // The terminal shows nothing below info (it showed about a hundred lines of ALSA and JACK
    // probing at debug); the log file keeps them.
    assert.deepEqual(
      lines.filter((l) => /\] \[(debug|trace)\] /.test(l)),
      [],
    );
    const file = fs
      .readFileSync(
        path.join(desktop.env.HOME, ".local/state/app.talvo.desktop/logs/Talvo.log"),
        "utf8",
      )
      .split("\n");
    assert.ok(
      file.some((l) => /\[debug\] \[talvo_desktop_lib::audio\] (ALSA|JACK|PortAudio)/.test(l)),
      "the probing in the log file",
    );
    assert.deepEqual(
      lines.filter((l) => /\[info\].*applied migration/.test(l)),
      [],
    );
    assert.equal(
      lines.filter((l) => l.includes("local recognition backend not installed")).length,
      1,
    );
  },
);

test(
  "a capture device plugged in after launch appears in the list, and goes when unplugged",
  skip,
  async () => {
    await s.use("main");
    const names = async () => {
      const r = await s.invoke("list_input_devices");
      assert.equal(r.ok, true, r.error);
      return r.value;
    };
    const before = await names();
    assert.equal(before.includes("talvo_hotplug"), false);
    // ALSA's own plug-in pseudo-devices are no microphones of the user's: not listed.
    assert.deepEqual(
      before.filter((n) =>
        /^(default|sysdefault|pulse|pipewire|jack|oss|dmix|dsnoop|speex|upmix|vdownmix|samplerate|lavrate)(:|$)/.test(
          n,
        ),
      ),
      [],
    );
    // ALSA reads its configuration again when the file changes: a new capture device "arrives".
    const rc = path.join(desktop.env.HOME, ".asoundrc");
    const original = fs.readFileSync(rc, "utf8");
    fs.writeFileSync(
      rc,
      original +
        'pcm.talvo_hotplug {\n  type null\n  hint { show on description "Talvo Test Microphone" }\n}\n',
    );
    assert.equal((await names()).includes("talvo_hotplug"), true);
    // The list shows ALSA's description of the device; its name stays the stored value.
    const described = await s.invoke("describe_input_devices");
    assert.equal(described.ok, true, described.error);
    assert.deepEqual(
      described.value.find((d) => d.name === "talvo_hotplug"),
      {
        name: "talvo_hotplug",
        description: "Talvo Test Microphone",
      },
    );
    await s.clickWhenShown("Назад");
    await s.clickWhenShown("Микрофон", "[data-slot=row-title]");
    await s.clickWhenShown("Talvo Test Microphone", "[role=option]");
    await waitFor(async () => (await s.stored()).microphoneName === "talvo_hotplug", {
      what: "the device's name stored",
    });
    await keepScreenshot(s, "linux-microphones");
    await s.clickWhenShown("Системный по умолчанию", "[role=option]");
    await s.clickWhenShown("Назад");
    fs.writeFileSync(rc, original);
    assert.deepEqual(await names(), before);
  },
);

test("no macOS settings address reaches the desktop's opener", skip, async () => {
  await s.use("main");
  for (const cmd of [
    "open_microphone_settings",
    "open_accessibility_settings",
    "open_input_monitoring_settings",
  ]) {
    const r = await s.invoke(cmd);
    assert.equal(r.ok, false, cmd);
    assert.match(r.error, /this desktop has no macOS System Settings/);
  }
  assert.equal(
    fs.existsSync(opened),
    false,
    fs.existsSync(opened) ? fs.readFileSync(opened, "utf8") : "",
  );
});

test("the modifier listener's log line names the X11 mechanism", skip, async () => {
  await s.use("main");
  const r = await s.invoke("enable_modifier_listener");
  assert.equal(r.ok, true, r.error);
  const log = () => fs.readFileSync(output, "utf8");
  await waitFor(
    () => log().includes("modifier hotkey listener installed (XInput2 raw key events on X11)"),
    {
      what: "the listener's log line",
    },
  );
  assert.doesNotMatch(log(), /CGEventTap/);
});

test(
  "without a keyring the message names the desktop's keyring and how to get it",
  skip,
  async () => {
    // The driver holds one session at a time: this one runs last.
    await s.end();
    s = null;
    const bare = await X11Desktop.start();
    const t = await Session.start([], { desktop: bare.env });
    try {
      await t.use("main");
      const r = await t.invoke("secret_get", { name: "talvo:norik:norik_access" });
      assert.equal(r.ok, false);
      assert.match(
        r.error,
        /Связка ключей рабочего стола недоступна: Secret Service \(GNOME Keyring или KWallet\) не запущен или заблокирован/,
      );
    } finally {
      await t.end();
      await bare.stop();
    }
  },
);
