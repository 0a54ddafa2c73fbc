// Persian spelling of every text a person reads: the pages and their scripts, and the native
// texts. Persian writes a zero-width non-joiner (ZWNJ) after the verb prefixes می and نمی, between
// a silent final ه and the suffixes ی, ها, ای, ام, ات, اش, and inside compounds such as هیچ‌وقت;
// words written together where a joiner belongs are misspellings a reader notices at once.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { SRC } from "../lib/pages.mjs";

const ROOT = new URL("../../", import.meta.url);
const ZWNJ = "\u200c";
const LETTER = "\u0621-\u065F\u066E-\u06D3\u06D5";
const WORD = new RegExp(`[${LETTER}]+(?:${ZWNJ}[${LETTER}]+)*`, "gu");
const STRAY_JOINER = new RegExp(`(?<![${LETTER}])${ZWNJ}|${ZWNJ}(?![${LETTER}])|[اآدذرزژو]${ZWNJ}`, "u");

// Words that begin with می or نمی but are no verb.
const NOT_VERBS = new Set([
  "میز", "میزان", "میزبان", "میزکار", "میان", "میانه", "میانگین", "میانبر", "میل", "میلی", "میلیون",
  "میلیارد", "میلادی", "میلیمتر", "میوه", "میهن", "میهمان", "میهمانی", "میراث", "میدان", "میخ", "میمون",
  "میگو", "میکروفون", "میکروفن", "میکروسافت", "میسر", "میثاق", "میعاد", "مینا", "میم", "مین", "میزبانی",
  "میانی", "میلاد", "میدانی", "میلیونی", "میلیاردی", "مینیمال",
]);
// Words whose ه is spoken (راه، ماه، خواه، ده…), so that ی or ات joins it without a ZWNJ.
const SPOKEN_H = new Set([
  "راهی", "گاهی", "ماهی", "آگاهی", "کوتاهی", "سیاهی", "همراهی", "نگاهی", "اشتباهی", "گواهی",
  "دلخواهی", "گروهی", "کوهی", "شاهی", "پادشاهی", "دانشگاهی", "الهی", "توجهی", "تباهی",
  "خواهی", "بخواهی", "نخواهی", "دهی", "بدهی", "ندهی", "سهام", "الهام", "ابهام", "اتهام", "اوهام",
  "جهات", "شبهات", "توجهات", "اشتباهات", "نهایی", "تنهایی", "رهایی", "بهای", "آگهی", "تهی", "وجهی", "فقهی",
]);
// Compounds that a careful editor writes with a ZWNJ (their parts are words of their own).
const COMPOUNDS = ["هیچوقت", "هیچکس", "هیچکدام", "هیچچیز", "نیمهکاره", "صفحهنمایش", "کسبوکار", "ماشینحساب"];
const SUFFIX_AFTER_H = /ه(?:ی|ای|ایی|ام|ات|اش|ایم|اید|اند)$/u;

// What is wrong with one word (its parts split at the ZWNJ), or null.
function misspelling(word) {
  for (const [i, part] of word.split(ZWNJ).entries()) {
    // the plural suffix after its joiner (ساخته‌های، پنجره‌ها) is no word of its own
    if (i > 0 && /^ها(?:ی|یی|یم|یت|یش|مان|تان|شان)?$/u.test(part)) continue;
    const prefix = part.startsWith("نمی") ? "نمی" : part.startsWith("می") ? "می" : null;
    if (prefix && part.length > prefix.length && !NOT_VERBS.has(part)) return `${prefix} + verb without ZWNJ`;
    if (part.includes("هها")) return "ه + ها without ZWNJ";
    if (SUFFIX_AFTER_H.test(part) && !SPOKEN_H.has(part)) return "ه + suffix without ZWNJ";
    if (COMPOUNDS.some((c) => part.includes(c))) return "compound without ZWNJ";
  }
  return null;
}

// Every misspelled word of a text, with the reason.
function misspellings(text) {
  const found = [];
  for (const [word] of text.matchAll(WORD)) {
    const why = misspelling(word);
    if (why) found.push(`${word}: ${why}`);
  }
  for (const line of text.split("\n")) if (STRAY_JOINER.test(line)) found.push(`stray ZWNJ in: ${line.trim()}`);
  return found;
}

const PERSIAN = new RegExp(`[${LETTER}]`, "u");
// Source texts as the program shows them: C++ and JavaScript write the joiner as \u200c too.
const read = (path) => readFileSync(new URL(path, ROOT), "utf8").replace(/\\u200[cC]/g, ZWNJ);
const list = (dir, ext) =>
  readdirSync(new URL(dir, ROOT), { recursive: true })
    .filter((f) => ext.some((x) => f.endsWith(x)))
    .map((f) => dir + f);
const PAGES = ["agent.js", "agent.html", "frame.html", "style.css", "app.js", "index.html", "app.css"]
  .map((f) => pathToFileURL(SRC + f).href)
  .filter((f) => existsSync(new URL(f)));
const NATIVE = list("native/src/", [".cpp", ".hpp"]);

test("the checker: misspelled words and words that need no joiner", () => {
  const cases = [
    // misspelled as the texts once were, and their mended forms
    ["میکنم", false], ["می‌کنم", true], ["نمیشود", false], ["نمی‌شود", true], ["میخواهد", false],
    ["می‌خواهد", true], ["نمیدانم", false], ["صفحهی", false], ["صفحه‌ی", true], ["پنجرهی", false],
    ["پوشه‌ی", true], ["صفحهات", false], ["صفحه‌ات", true], ["خانهای", false], ["خانه‌ای", true],
    ["نامهام", false], ["پنجرهها", false], ["پنجره‌ها", true], ["پنجرههای", false], ["ساخته‌های", true], ["مینیمال", true], ["نیمهکاره", false],
    ["نیمه‌کاره", true], ["هیچوقت", false], ["هیچ‌وقت", true], ["کسبوکار", false], ["کسب‌وکار", true],
    ["صفحهنمایشی", false], ["صفحه‌نمایشی", true], ["ماشینحساب", false], ["ماشین‌حساب", true],
    // real words that need none
    ["میز", true], ["میزان", true], ["میانه", true], ["میلیون", true], ["همه", true], ["چه", true],
    ["که", true], ["مهمانی", true], ["راهی", true], ["گاهی", true], ["می‌خواهی", true], ["سهام", true],
    ["جهات", true], ["نهایی", true], ["نمایشی", true], ["خلاصه‌اش", true], ["کامپیوترت", true], ["ببندش", true], ["می", true],
    // a joiner that joins nothing
    ["صفحه‌ ی", false], ["‌می", false], ["دارم‌ فکر", false], ["کارها‌", false], ["آدرس‌ها", true], ["را‌ه", false],
  ];
  for (const [text, good] of cases) assert.equal(misspellings(text).length === 0, good, text);
});

test("every text a person reads is spelled with its joiners", () => {
  const wrong = [...PAGES, ...NATIVE].flatMap((f) => misspellings(read(f)).map((m) => `${f}: ${m}`));
  assert.deepEqual(wrong, []);
});

test("texts live in one table: the agent page's T, the native texts header", () => {
  const src = read(pathToFileURL(SRC + "agent.js").href);
  const start = src.indexOf("\nconst T = {");
  const end = src.indexOf("\n};\n", start);
  assert.ok(start > 0 && end > start, "agent.js has its table T");
  // outside T only the patterns that are tested against window and element names
  const outside = (src.slice(0, start) + src.slice(end))
    .split("\n")
    .filter((l) => PERSIAN.test(l) && !/^\s*\/.*\/[a-z]*;$/.test(l));
  assert.deepEqual(outside, []);
  const native = NATIVE.filter((f) => f !== "native/src/app/host/texts.hpp" && PERSIAN.test(read(f)));
  assert.deepEqual(native, []);
});
