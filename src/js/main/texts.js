"use strict";
// The main window: sign-in, the account, chat with computer tasks, images, videos and the
// gallery. Everything the person or the service wrote is escaped (`esc`) before it becomes
// markup, or set as text.

const T = {
  connect: "اتصال به ولمار برقرار نشد؛ اینترنت را بررسی کن.",
  httpError: (status) => `خطای ${status} از سرور ولمار`,
  streamError: (status) => `خطای ${status}`,
  noBrowser: "مرورگر باز نشد: ",
  loginTimeout: "ورود کامل نشد؛ دوباره «ورود با حساب ولمار» را بزن.",
  loading: "…",
  credits: (n) => `${n} اعتبار`,
  myAccount: "حساب من",
  hello: (first) => `سلام ${first}؛ چه کاری از دستم برمی‌آید؟`,
  helloNoName: "سلام؛ چه کاری از دستم برمی‌آید؟",
  version: (v) => `ولمار دسکتاپ ${v}`,
  pcOpen: "برای حساب تو باز است. در چت، «کار با کامپیوتر» را بزن و بگو چه کاری انجام بدهم.",
  pcClosed: "کار با کامپیوتر هنوز در حال آزمایش است و برای حساب تو باز نشده.",
  chatPlaceholder: "پیامت را بنویس…",
  pcPlaceholder: "بگو روی کامپیوترت چه کاری انجام بدهم…",
  send: "فرستادن",
  stop: "توقف",
  newChat: "گفتگوی تازه",
  remove: "حذف",
  noCredit: "اعتبار کافی نیست؛ از پایین کنار، «خرید اعتبار» را بزن.",
  warn: (message) => `⚠️ ${message}`,
  empty: "…",
  pcTitle: "کار با کامپیوتر",
  preparing: "آماده می‌شوم…",
  started: "شروع شد",
  chips: {
    chat: ["یک ایمیل رسمی برای عقب انداختن جلسه بنویس", "این متن را خلاصه کن", "برای کسب‌وکار کوچکم ایده‌ی تبلیغ بده"],
    pc: ["ماشین‌حساب را باز کن و ۱۲۳ ضربدر ۴۵ را حساب کن", "برنامه‌ی یادداشت را باز کن و بنویس: سلام از ولمار"],
  },
  cardState: { run: "در حال انجام", done: "انجام شد", stopped: "متوقف شد", failed: "انجام نشد" },
  jobState: { queued: "در صف", running: "در حال ساخت", done: "آماده", failed: "ساخته نشد" },
  seconds: (d) => `${d} ثانیه`,
  cost: (v) => `حدود ${v} اعتبار`,
  needPrompt: { image: "بنویس چه تصویری بسازم.", video: "بنویس چه ویدیویی بسازم." },
  galleryEmpty: "هنوز چیزی نساخته‌ای. از «تصویر» یا «ویدیو» شروع کن.",
  saved: "در پوشه‌ی Downloads ذخیره شد.",
  notSaved: "ذخیره نشد: ",
  noFile: "فایل در دسترس نیست",
  badId: "شناسه‌ی فایل نادرست است",
  convsDropped: "جای ذخیره‌ی گفتگوها پر بود؛ قدیمی‌ترین گفتگوها پاک شدند.",
  convTooBig: "این گفتگو در جای ذخیره جا نمی‌شود؛ تا بسته شدن برنامه فقط همین‌جا می‌ماند.",
};

