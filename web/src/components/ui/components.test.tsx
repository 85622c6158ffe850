import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cn } from "@/lib/utils";
import { BrandMark } from "./brand-mark";
import { Button } from "./button";
import { COPIED_NOTICE_MS, DictationCard, dictationCardName } from "./dictation-card";
import { Icon, iconMap } from "./icon";
import { SearchField } from "./search-field";
import { SegmentedControl } from "./segmented-control";
import { keyGlyph, SettingsRow } from "./settings-row";

afterEach(() => vi.useRealTimers());

describe("DictationCard", () => {
  function Harness({ onCopy }: { onCopy: () => void }) {
    const [expanded, setExpanded] = useState(false);
    return (
      <DictationCard
        time="12:30"
        app="Notes"
        text="Привет, мир"
        expanded={expanded}
        onToggle={() => setExpanded(!expanded)}
        onCopy={onCopy}
      />
    );
  }

  it("expands, copies with a 1,700 ms notice, and collapses without copying", () => {
    vi.useFakeTimers();
    const onCopy = vi.fn();
    render(<Harness onCopy={onCopy} />);
    const card = screen.getByRole("button", { expanded: false });
    expect(screen.getByText("Notes", { exact: false })).toBeInTheDocument();

    fireEvent.click(card);
    expect(onCopy).not.toHaveBeenCalled();
    expect(screen.getByText("Нажмите ещё раз, чтобы скопировать")).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { expanded: true }));
    expect(onCopy).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Скопировано в буфер")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(COPIED_NOTICE_MS - 1));
    expect(screen.getByText("Скопировано в буфер")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByText("Нажмите ещё раз, чтобы скопировать")).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Свернуть" }));
    expect(onCopy).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { expanded: false })).toBeInTheDocument();
  });

  it("is named by its time, application and text as phrases, and keeps the focus as it expands", () => {
    render(<Harness onCopy={() => {}} />);
    const card = screen.getByRole("button", { name: "12:30 · Notes. Привет, мир" });
    // Its text holds the words apart too (checkers match the name against it).
    expect(card.textContent).toBe("12:30 · Notes Привет, мир");
    expect(dictationCardName("06:14 PM", null, "release notes")).toBe("06:14 PM. release notes");
    card.focus();
    fireEvent.keyDown(card, { key: "Enter" });
    // A new element, named and described anew, with the focus.
    const expanded = screen.getByRole("button", { expanded: true });
    expect(expanded).not.toBe(card);
    expect(expanded).toHaveFocus();
    expect(expanded).toHaveAccessibleName("12:30 · Notes. Привет, мир");
    expect(expanded).toHaveAccessibleDescription("Нажмите ещё раз, чтобы скопировать");
  });
});

describe("common components", () => {
  it("cn lets the later conflicting class win", () => {
    expect(cn("px-2 text-sm", { hidden: false }, "px-4")).toBe("text-sm px-4");
  });

  it("BrandMark draws five hidden bars in the given size", () => {
    const { container } = render(<BrandMark size={16} />);
    const svg = container.querySelector("svg")!;
    expect(svg).toHaveAttribute("viewBox", "127 127 770 770");
    expect(svg).toHaveAttribute("aria-hidden", "true");
    expect(svg).toHaveAttribute("width", "16");
    expect([...svg.querySelectorAll("rect")].map((r) => r.getAttribute("height"))).toEqual([
      "210",
      "430",
      "590",
      "430",
      "210",
    ]);
  });

  it("every icon name renders", () => {
    for (const name of Object.keys(iconMap) as (keyof typeof iconMap)[]) {
      const { container, unmount } = render(<Icon name={name} />);
      expect(container.querySelector("svg")).toHaveAttribute("data-icon", name);
      unmount();
    }
    expect(Object.keys(iconMap)).toHaveLength(37);
  });

  it("Button asChild styles its child", () => {
    render(
      <Button asChild variant="link">
        <a href="#x">ссылка</a>
      </Button>,
    );
    expect(screen.getByRole("link")).toHaveAttribute("data-slot", "button");
  });

  it.each([
    ["cmd", "⌘"],
    ["Ctrl", "⌃"],
    ["alt", "⌥"],
    ["opt", "⌥"],
    ["shift", "⇧"],
    ["space", "Space"],
    ["fn", "fn"],
    ["K", "K"],
  ])("key glyph of %s is %s", (token, glyph) => {
    expect(keyGlyph(token)).toBe(glyph);
  });

  it("a toggle row is not clickable and its switch click stays inside", () => {
    const onToggle = vi.fn();
    const onClick = vi.fn();
    render(
      <div onClick={onClick}>
        <SettingsRow icon="volume" title="Звуки" toggle on onToggle={onToggle} />
      </div>,
    );
    const sw = screen.getByRole("button", { name: "Звуки" });
    expect(sw).toHaveAttribute("aria-pressed", "true");
    fireEvent.click(sw);
    expect(onToggle).toHaveBeenCalledTimes(1);
    expect(onClick).not.toHaveBeenCalled();
  });

  it("a clickable row shows chips as glyphs and a chevron", () => {
    const onClick = vi.fn();
    const { container } = render(
      <SettingsRow
        icon="keyboard"
        title="Диктовка"
        chips={["cmd", "alt", "space"]}
        onClick={onClick}
      />,
    );
    expect([...container.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual([
      "⌘",
      "⌥",
      "Space",
    ]);
    expect(container.querySelector('[data-icon="chevR"]')).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button"));
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it("a clickable row is named by its title and described by its value, cut with a tooltip", () => {
    const onClick = vi.fn();
    const long = "USB Audio Device Pro Studio Condenser Microphone (Analog Stereo)";
    render(<SettingsRow icon="mic" title="Микрофон" value={long} onClick={onClick} />);
    const row = screen.getByRole("button", { name: "Микрофон" });
    expect(row).toHaveAccessibleDescription(long);
    const value = screen.getByText(long);
    expect(value).toHaveAttribute("title", long);
    expect(value).toHaveClass("truncate");
    // The title column keeps its width (it grows but does not shrink); the value shrinks.
    expect(row.parentElement).toHaveClass("flex-[1_0_auto]");
    fireEvent.click(value);
    fireEvent.click(row);
    expect(onClick).toHaveBeenCalledTimes(2);
  });

  it("a row's control is made anew when its value changes, keeping the focus", () => {
    const { rerender } = render(
      <SettingsRow icon="clock" title="История" value="0 записей" onClick={() => {}} />,
    );
    const before = screen.getByRole("button", { name: "История" });
    before.focus();
    rerender(<SettingsRow icon="clock" title="История" value="2 записей" onClick={() => {}} />);
    const after = screen.getByRole("button", { name: "История" });
    expect(after).not.toBe(before);
    expect(after).toHaveAccessibleDescription("2 записей");
    expect(after).toHaveFocus();
    // Without the focus the new control leaves it where it is.
    after.blur();
    rerender(<SettingsRow icon="clock" title="История" value="3 записей" onClick={() => {}} />);
    expect(screen.getByRole("button", { name: "История" })).not.toHaveFocus();
  });

  it("SegmentedControl marks the selection and refuses a disabled option", () => {
    const onChange = vi.fn();
    render(
      <SegmentedControl
        options={[
          { value: "cloud", label: "Облако" },
          { value: "local", label: "Локально", disabled: true },
          { value: "auto", label: "Авто" },
        ]}
        value="cloud"
        onChange={onChange}
      />,
    );
    expect(screen.getByRole("button", { name: "Облако" })).toHaveAttribute("aria-pressed", "true");
    fireEvent.click(screen.getByRole("button", { name: "Локально" }));
    fireEvent.click(screen.getByRole("button", { name: "Авто" }));
    expect(onChange).toHaveBeenCalledExactlyOnceWith("auto");
  });

  it("Esc in a SearchField clears it, and passes on when it is empty", () => {
    const onChange = vi.fn();
    const { rerender } = render(<SearchField value="slack" onChange={onChange} />);
    const input = screen.getByRole("textbox");
    expect(fireEvent.keyDown(input, { key: "Escape" })).toBe(false);
    expect(onChange).toHaveBeenCalledWith("");
    rerender(<SearchField value="" onChange={onChange} />);
    expect(fireEvent.keyDown(input, { key: "Escape" })).toBe(true);
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("SearchField clears only while not empty", () => {
    const onChange = vi.fn();
    const { rerender } = render(<SearchField value="" onChange={onChange} />);
    expect(screen.getByRole("textbox", { name: "Поиск" })).toHaveAttribute("spellcheck", "false");
    expect(screen.queryByRole("button", { name: "Очистить" })).toBeNull();
    rerender(<SearchField value="abc" onChange={onChange} />);
    fireEvent.click(screen.getByRole("button", { name: "Очистить" }));
    expect(onChange).toHaveBeenCalledExactlyOnceWith("");
  });
});
