// The home, history and dictionary screens in the real application, on the real database file
// through the SQL plug-in: one signed-in start carries the steps.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { Session, keepScreenshot, testTokens, waitFor } from "./harness.mjs";

let s;

// Types into the input that `selector` finds, once it is there (screens slide in); a plain text
// names the input by its placeholder. The value is set as the page's own input would set it
// (the value setter and an input event), so it does not depend on which window has the
// keyboard focus.
async function type(selector, value) {
  const css =
    selector.startsWith("input") || selector.startsWith("[")
      ? selector
      : `input[placeholder="${selector}"]`;
  await waitFor(
    () =>
      s.exec(
        `const el = document.querySelector(arguments[0]);
         if (!el || el.disabled) return false;
         el.focus();
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, arguments[1]);
         el.dispatchEvent(new Event("input", { bubbles: true }));
         return true;`,
        [css, value],
      ),
    { what: `typing into ${css}` },
  );
}

before(async () => {
  s = await Session.start();
  await s.use("main");
  // Suites before this one may have left rows in the run's database.
  for (const table of ["history", "dictionary", "dictionary_dismissed"])
    await s.sql(`DELETE FROM ${table}`);
  await s.sql(
    "INSERT INTO history (raw, polished, app_name, duration_ms) VALUES ($1, $2, $3, $4)",
    ["релиз", "Релиз DataGrid в пятницу", "Slack", 3000],
  );
  await s.sql(
    "INSERT INTO history (raw, polished, app_name, duration_ms) VALUES ($1, $2, NULL, $3)",
    ["", "Проверь DataGrid и config.yml и config.yml", 6000],
  );
  // Onboarding done and local recognition used once, so the home screen and the seed offer show.
  await s.signInWith(testTokens, { onboarded: true, localModeEverEnabled: true });
});
after(async () => s && (await s.end()));

test("home shows the local totals and the newest dictations", async () => {
  // The tiles count the two stored rows once the history read has come back.
  await s.waitText(/2 записей/);
  await keepScreenshot(s, "home");
  const body = await s.pageText();
  assert.match(body, /Слов всего\s*10\s*\+10 сегодня/);
  assert.match(body, /Диктовок\s*2\s*всего/);
  assert.match(body, /Скорость\s*70\s*слов\/мин/);
  assert.match(body, /Серия\s*1\s*день подряд/);
  assert.match(body, /Проверь DataGrid/);
  assert.match(body, /2 записей/);
  assert.match(body, /0 терминов/);
});

test("history lists and searches the stored rows", async () => {
  await s.clickWhenShown("История");
  await s.waitText(/Папка транскриптов/);
  await type("напр. «Slack», «релиз»…", "slack");
  await waitFor(async () => !/Проверь DataGrid/.test(await s.pageText()), { what: "the search" });
  await keepScreenshot(s, "history");
  assert.match(await s.pageText(), /Релиз DataGrid в пятницу/);
  await type("напр. «Slack», «релиз»…", "нет такого");
  await s.waitText(/Ничего не найдено\./);
  await s.clickWhenShown("Назад");
});

test("the dictionary seeds, adds, edits and deletes terms in the database file", async () => {
  await s.clickWhenShown("Словарь");
  await s.waitText(/Нашли 2 терминов в ваших диктовках/);
  await s.clickWhenShown("Добавить 2");
  await waitFor(
    async () =>
      (await s.sql("SELECT term FROM dictionary WHERE auto_seeded = 1 ORDER BY term")).length === 2,
    { what: "the seeded rows" },
  );
  await s.waitText(/авто/);

  await s.clickWhenShown("Добавить термин");
  await type("Термин — напр. shadcn", "Kubernetes");
  await type("Частые ошибки STT через запятую", "кубер, kuber");
  await s.clickWhenShown("Добавить");
  await s.waitText(/replaces: кубер, kuber/);

  // Rename the seeded DataGrid; delete config.yml, which leaves its tombstone.
  const rows = await s.sql("SELECT id, term FROM dictionary ORDER BY term");
  assert.deepEqual(rows.map((r) => r.term).sort(), ["DataGrid", "Kubernetes", "config.yml"]);
  await s.exec(
    `const row = [...document.querySelectorAll('[data-slot="term-row"]')].find((r) => r.textContent.includes(arguments[0]));
     row.querySelector('button[aria-label="' + arguments[1] + '"]').click();`,
    ["config.yml", "Удалить"],
  );
  await waitFor(async () => !/config\.yml/.test(await s.pageText()), { what: "the deleted row" });
  assert.deepEqual(await s.sql("SELECT term FROM dictionary_dismissed"), [{ term: "config.yml" }]);

  await s.exec(
    `const row = [...document.querySelectorAll('[data-slot="term-row"]')].find((r) => r.textContent.includes(arguments[0]));
     row.querySelector('button[aria-label="' + arguments[1] + '"]').click();`,
    ["DataGrid", "Редактировать"],
  );
  await type('[data-slot="term-row"] input[aria-label="Термин"]', "DataGridPro");
  await s.clickWhenShown("Сохранить");
  await s.waitText(/DataGridPro/);
  const stored = await s.sql("SELECT term, replaces, auto_seeded FROM dictionary ORDER BY term");
  assert.deepEqual(stored, [
    { term: "DataGridPro", replaces: null, auto_seeded: 1 },
    { term: "Kubernetes", replaces: "кубер, kuber", auto_seeded: 0 },
  ]);

  await keepScreenshot(s, "dictionary");
});
