import { act, cleanup, fireEvent, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainPanel } from "@/app/main-panel";
import { registeredHotkeys, resetHotkeyRegistrationsForTests } from "@/hotkey";
import { db } from "@/db";
import { renderWithQueries, freshDb } from "@/screens/test-utils";
import { defaultAppState, useAppStore, type AppFields } from "@/store/app-store";
import { FakeBridge, removeBridge } from "@/test/fake-bridge";
import { useApplyMicrophone } from "./microphone";
import { SettingsDetail } from "./settings-detail";
import { SettingsScreen } from "./settings-screen";

const flush = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));

const click = (el: Element) =>
  act(async () => {
    fireEvent.click(el);
  });

/** The value text of the settings row titled `title`. */
function rowValue(title: string): string {
  const row = screen.getByText(title).closest("[data-slot=settings-row]")!;
  return row.querySelector(":scope > div:last-child")?.textContent ?? "";
}

const rowSwitch = (title: string) => screen.getByRole("button", { name: title });

function renderList(state: Partial<AppFields> = {}) {
  useAppStore.setState(state);
  const push = vi.fn();
  renderWithQueries(<SettingsScreen push={push} />);
  return push;
}

const renderDetail = (id: string | undefined) => renderWithQueries(<SettingsDetail id={id} />);

beforeEach(() => {
  useAppStore.setState({ ...defaultAppState });
  resetHotkeyRegistrationsForTests();
  freshDb();
});

afterEach(() => {
  removeBridge();
  vi.restoreAllMocks();
});

describe("SettingsScreen", () => {
  it("shows every setting's value in its row", async () => {
    await db.addDictionaryEntry("Talvo");
    await db.addDictionaryEntry("Norik");
    renderList({
      hotkeyMode: "right-option-hold",
      commandHotkeyMode: "command-combo",
      microphoneName: "USB Mic",
      language: "de",
      sttMode: "local",
      soundsEnabled: false,
      hideIdleOverlay: true,
    });
    expect(rowValue("Горячая клавиша")).toBe("Правый Option");
    expect(rowValue("Command Mode")).toBe("Вкл");
    expect(rowValue("Микрофон")).toBe("USB Mic");
    expect(rowValue("Язык распознавания")).toBe("DE");
    expect(rowValue("Копировать диктовку")).toBe("⌘ ⌥ C");
    expect(rowValue("Распознавание речи")).toBe("Локально");
    expect(rowValue("Звук")).toBe("Выкл");
    expect(rowValue("Виджет только при записи")).toBe("Вкл · 150px");
    expect(
      screen.getByText("Звук").closest("[data-slot=settings-row]")!.querySelector("[data-icon]"),
    ).toHaveAttribute("data-icon", "volumeX");
    expect(await screen.findByText("2 терминов")).toBeInTheDocument();
  });

  it("shows the defaults", async () => {
    renderList();
    expect(rowValue("Горячая клавиша")).toBe("⌘ ⌥ Space");
    expect(rowValue("Command Mode")).toBe("Выкл");
    expect(rowValue("Микрофон")).toBe("По умолчанию");
    expect(rowValue("Язык распознавания")).toBe("RU");
    expect(rowValue("Распознавание речи")).toBe("Облако");
    expect(rowValue("Звук")).toBe("Вкл · 50%");
    expect(rowValue("Виджет только при записи")).toBe("Выкл");
    expect(rowValue("Словарь")).toBe("0 терминов");
  });

  it("puts the update row first under support, and asks for no update on opening", async () => {
    const bridge = new FakeBridge("main").install();
    renderList();
    await flush();
    const support = screen.getByText("Поддержка");
    expect(support.nextElementSibling?.firstElementChild).toHaveAttribute(
      "data-slot",
      "updates-row",
    );
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(0);
  });

  it.each([
    ["Горячая клавиша", { kind: "detail", id: "hotkey", title: "Горячая клавиша" }],
    ["Command Mode", { kind: "detail", id: "command", title: "Command Mode" }],
    ["Микрофон", { kind: "detail", id: "mic", title: "Микрофон" }],
    ["Язык распознавания", { kind: "detail", id: "language", title: "Язык распознавания" }],
    ["Копировать диктовку", { kind: "detail", id: "copyHotkey", title: "Копировать диктовку" }],
    ["Распознавание речи", { kind: "detail", id: "recognition", title: "Распознавание речи" }],
    ["Словарь", { kind: "dictionary", title: "Словарь" }],
    ["Звук", { kind: "detail", id: "sound", title: "Звук" }],
    [
      "Виджет только при записи",
      { kind: "detail", id: "overlay", title: "Виджет только при записи" },
    ],
    ["О программе", { kind: "detail", id: "about", title: "О программе" }],
  ])("the row %s opens its screen", async (title, entry) => {
    const push = renderList();
    await click(screen.getByText(title));
    expect(push).toHaveBeenCalledWith(entry);
  });

  it("switches polish, telemetry and launch at login", async () => {
    const bridge = new FakeBridge("main").on("plugin:autostart|is_enabled", () => false).install();
    renderList();
    await flush();
    await click(rowSwitch("LLM polish"));
    expect(useAppStore.getState().polishEnabled).toBe(true);
    await click(rowSwitch("Телеметрия"));
    expect(useAppStore.getState().telemetryEnabled).toBe(true);
    await click(rowSwitch("Запускать при входе в систему"));
    expect(rowSwitch("Запускать при входе в систему")).toHaveAttribute("aria-pressed", "true");
    expect(bridge.callsOf("plugin:autostart|enable")).toHaveLength(1);
  });
});

describe("in the main panel", () => {
  it("the header opens the settings, a row its detail screen, and back returns", async () => {
    renderWithQueries(<MainPanel />);
    await click(screen.getByRole("button", { name: "Настройки" }));
    expect(screen.getByText("Аудио и ввод")).toBeInTheDocument();
    await click(screen.getByText("Звук"));
    expect(screen.getByText(/^Короткие тоны на старте/)).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Звук" })).toBeInTheDocument();
    await click(screen.getByRole("button", { name: "Назад" }));
    expect(screen.getByText("Аудио и ввод")).toBeInTheDocument();
  });
});

describe("SettingsDetail", () => {
  it.each([[undefined], ["nope"], ["toString"]])("shows a dash for %s", (id) => {
    const { container } = renderDetail(id);
    expect(container.textContent).toBe("—");
  });
});

describe("hot-key screens", () => {
  it("the intro follows the record mode", async () => {
    renderDetail("hotkey");
    expect(screen.getByText(/^Удерживай клавишу, пока говоришь/)).toBeInTheDocument();
    await click(screen.getByRole("button", { name: "Переключать" }));
    expect(useAppStore.getState().recordMode).toBe("toggle");
    expect(screen.getByText(/^Нажми клавишу — запись включится/)).toBeInTheDocument();
  });

  it.each([
    ["starts", () => null, "right-option-hold"],
    [
      "fails",
      () => {
        throw "event tap: not trusted";
      },
      "combo",
    ],
  ])("right Option alone is taken once the modifier listener %s", async (_n, answer, mode) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    new FakeBridge("main").on("enable_modifier_listener", answer).install();
    renderDetail("hotkey");
    await click(screen.getByRole("button", { name: /^Сочетание клавиш/ }));
    await act(async () => {
      fireEvent.keyDown(window, { code: "AltRight", key: "Alt", altKey: true });
    });
    await flush();
    expect(useAppStore.getState().hotkeyMode).toBe(mode);
  });

  it.each([
    ["linux", "Ctrl+Alt+Space", ["Ctrl", "Alt", "Space"], "Ctrl+V", false],
    ["macos", "⌘ ⌥ Space", ["⌘", "⌥", "Space"], "⌘V", true],
  ])(
    "on %s the label reads %s (key caps, paste chord and settings buttons follow)",
    async (os, label, caps, paste, buttons) => {
      new FakeBridge("main").on("target_os", () => os).install();
      renderList();
      await flush();
      expect(rowValue("Горячая клавиша")).toBe(label);
      cleanup();
      const keyCaps = () =>
        [...document.querySelectorAll("[data-slot=key-cap]")].map((k) => k.textContent);
      renderDetail("hotkey");
      await flush();
      expect(keyCaps()).toEqual(caps);
      expect(screen.queryByRole("button", { name: "Input Monitoring" }) !== null).toBe(buttons);
      expect(screen.queryByRole("button", { name: "Accessibility" }) !== null).toBe(buttons);
      cleanup();
      renderDetail("copyHotkey");
      await flush();
      expect(document.body).toHaveTextContent(`вставишь руками ${paste} куда угодно`);
      cleanup();
      useAppStore.setState({ commandHotkeyMode: "command-combo" });
      renderDetail("command");
      await flush();
      expect(screen.queryByText(/На macOS нужен доступ/) !== null).toBe(buttons);
    },
  );

  it.each([
    ["linux", "fn-hold", true],
    ["linux", "right-ctrl-hold", false],
    ["macos", "fn-hold", false],
  ])("on %s with %s the screen says Fn cannot fire: %s", async (os, mode, shown) => {
    new FakeBridge("main").on("target_os", () => os).install();
    useAppStore.setState({ hotkeyMode: mode });
    renderDetail("hotkey");
    await flush();
    expect(document.querySelector('[data-slot="fn-unavailable"]') !== null).toBe(shown);
  });

  it("turning Command Mode on registers the chord; a refusal shows in red and stays off", async () => {
    let refuse = true;
    const bridge = new FakeBridge("main")
      .on("register_command_hotkey", (a) => {
        if (refuse) throw "shortcut taken: Cmd+Alt+KeyK";
        return a.shortcut;
      })
      .install();
    renderDetail("command");
    await click(rowSwitch("Command Mode"));
    expect(screen.getByText("shortcut taken: Cmd+Alt+KeyK")).toHaveStyle({ color: "#ff6b6b" });
    expect(useAppStore.getState().commandHotkeyMode).toBe("off");
    expect(screen.queryByText(/^Удерживай комбинацию, пока диктуешь/)).toBeNull();

    refuse = false;
    await click(rowSwitch("Command Mode"));
    expect(screen.queryByText("shortcut taken: Cmd+Alt+KeyK")).toBeNull();
    expect(useAppStore.getState().commandHotkeyMode).toBe("command-combo");
    expect(registeredHotkeys().command).toBe("CmdOrCtrl+Alt+K");
    expect(screen.getByText(/^Удерживай комбинацию, пока диктуешь/)).toBeInTheDocument();

    await click(rowSwitch("Command Mode"));
    await flush();
    expect(useAppStore.getState().commandHotkeyMode).toBe("off");
    expect(bridge.callsOf("unregister_command_hotkey")).toHaveLength(1);
  });

  it("turning Command Mode on with a stored chord that types a character registers the default", async () => {
    const bridge = new FakeBridge("main")
      .on("register_command_hotkey", (a) => a.shortcut)
      .install();
    useAppStore.setState({ commandHotkey: "KeyL", commandHotkeyMode: "off" });
    renderDetail("command");
    await click(rowSwitch("Command Mode"));
    expect(bridge.callsOf("register_command_hotkey").map((c) => c.args)).toEqual([
      { shortcut: "CmdOrCtrl+Alt+K" },
    ]);
    const s = useAppStore.getState();
    expect([s.commandHotkeyMode, s.commandHotkey]).toEqual(["command-combo", "CmdOrCtrl+Alt+K"]);
  });

  it("recording a chord while Command Mode is off turns it on with that chord", async () => {
    new FakeBridge("main").on("register_command_hotkey", (a) => a.shortcut).install();
    renderDetail("command");
    await click(screen.getByRole("button", { name: /^Сочетание клавиш/ }));
    expect(screen.getByText("Нажмите комбинацию для команды…")).toBeInTheDocument();
    await act(async () => {
      fireEvent.keyDown(window, { code: "KeyJ", key: "j", metaKey: true, shiftKey: true });
    });
    await flush();
    const s = useAppStore.getState();
    expect([s.commandHotkeyMode, s.commandHotkey]).toEqual(["command-combo", "Cmd+Shift+KeyJ"]);
    expect(registeredHotkeys().command).toBe("Cmd+Shift+KeyJ");
  });
});

describe("preference screens", () => {
  it("a language outside the options leaves none selected", async () => {
    useAppStore.setState({ language: "de" });
    renderDetail("language");
    const pressed = screen
      .getAllByRole("button")
      .filter((b) => b.getAttribute("aria-pressed") === "true");
    expect(pressed).toHaveLength(0);
    await click(screen.getByRole("button", { name: "Авто" }));
    expect(useAppStore.getState().language).toBe("auto");
  });

  it("the volume follows the slider, and is dimmed and fixed while sounds are off", async () => {
    renderDetail("sound");
    const slider = screen.getByRole("slider", { name: "Громкость" });
    fireEvent.change(slider, { target: { value: "73" } });
    expect(useAppStore.getState().soundVolume).toBeCloseTo(0.73);
    expect(screen.getByText("73%")).toBeInTheDocument();
    await click(rowSwitch("Воспроизводить звуки"));
    expect(slider).toBeDisabled();
    expect(slider.closest("[data-slot=detail-group]")).toHaveStyle({ opacity: "0.45" });
  });

  it("the overlay margin moves in steps of 5 and fills its track by the margin", async () => {
    useAppStore.setState({ hideIdleOverlay: true });
    renderDetail("overlay");
    const slider = screen.getByRole("slider", { name: "Отступ от низа экрана" });
    expect(slider).toHaveAttribute("data-fill", "74");
    expect([
      slider.getAttribute("min"),
      slider.getAttribute("max"),
      slider.getAttribute("step"),
    ]).toEqual(["5", "200", "5"]);
    fireEvent.change(slider, { target: { value: "5" } });
    expect(useAppStore.getState().overlayBottomMargin).toBe(5);
    expect(slider).toHaveAttribute("data-fill", "0");
    await click(rowSwitch("Показывать только при записи"));
    expect(slider).toBeDisabled();
  });
});

describe("microphone", () => {
  it("lists the devices once; a stored device that is gone marks nothing", async () => {
    useAppStore.setState({ microphoneName: "Old Headset" });
    const bridge = new FakeBridge("main")
      .on("list_input_devices", () => ["Built-in", "USB Mic"])
      .install();
    renderDetail("mic");
    await flush();
    const entries = screen.getAllByRole("option");
    expect(entries.map((e) => e.textContent)).toEqual([
      "Системный по умолчанию",
      "Built-in",
      "USB Mic",
    ]);
    expect(entries.filter((e) => e.getAttribute("aria-selected") === "true")).toHaveLength(0);
    await click(entries[2]);
    expect(useAppStore.getState().microphoneName).toBe("USB Mic");
    expect(screen.getAllByRole("option")[2]).toHaveAttribute("aria-selected", "true");
    expect(bridge.callsOf("list_input_devices")).toHaveLength(1);
  });

  it("shows the sound system's description of a device and stores its name", async () => {
    new FakeBridge("main")
      .on("list_input_devices", () => ["pulse", "default", "USB Mic"])
      .on("describe_input_devices", () => [
        { name: "pulse", description: "PulseAudio Sound Server" },
        { name: "default", description: "" },
        { name: "USB Mic", description: "USB Mic" },
      ])
      .install();
    renderDetail("mic");
    await flush();
    const entries = screen.getAllByRole("option");
    expect(entries.map((e) => e.textContent)).toEqual([
      "Системный по умолчанию",
      "PulseAudio Sound Server",
      "default",
      "USB Mic",
    ]);
    expect(entries[1].querySelector("[title]")).toHaveAttribute(
      "title",
      "PulseAudio Sound Server (pulse)",
    );
    await click(entries[1]);
    expect(useAppStore.getState().microphoneName).toBe("pulse");
  });

  it("a failed device list leaves only the system default, marked when none is chosen", async () => {
    new FakeBridge("main")
      .on("list_input_devices", () => {
        throw "no audio host";
      })
      .install();
    renderDetail("mic");
    await flush();
    const entries = screen.getAllByRole("option");
    expect(entries).toHaveLength(1);
    expect(entries[0]).toHaveAttribute("aria-selected", "true");
  });

  it("hands the chosen device to the recorder at mount and on every change", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const bridge = new FakeBridge("main")
      .on("set_input_device", (a) => {
        if (a.name === "Broken") throw "no such device";
        return null;
      })
      .install();
    renderHook(() => useApplyMicrophone());
    await flush();
    act(() => useAppStore.getState().setMicrophoneName("Broken"));
    await flush();
    expect(bridge.callsOf("set_input_device").map((c) => c.args)).toEqual([
      { name: null },
      { name: "Broken" },
    ]);
    expect(warn).toHaveBeenCalledWith("set_input_device failed:", "no such device");
  });
});

describe("AboutScreen", () => {
  it("shows the version from the shell, the backend and the pipeline state", async () => {
    useAppStore.setState({ pipelineState: "recording" });
    new FakeBridge("main").on("plugin:app|version", () => "1.0.2").install();
    renderDetail("about");
    expect(await screen.findByText("v1.0.2")).toBeInTheDocument();
    expect(screen.getByText("recording")).toBeInTheDocument();
    expect(screen.getByText("Backend").nextElementSibling?.textContent).not.toBe("");
  });

  it("shows a dash for the version outside the shell", () => {
    renderDetail("about");
    expect(screen.getByText("Версия").nextElementSibling).toHaveTextContent("—");
  });
});
