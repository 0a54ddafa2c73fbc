"use strict";
// The agent window: runs one computer task against the service, one step at a time,
// with the stop bar and the dialogs in which the person takes part.

const S = {
  key: null,
  os: "windows",
  version: "",
  busy: false,
  task: null,
  stop: null,
  paused: false,
  dialogResolve: null,
  dialogOpen: false,
  shots: [],
  // aborts the task's step request in flight when the person stops
  halt: null,
};

const MAX_STEPS = 60;
const SHOTS_SENT = 3;
const CREATE_ATTEMPTS = 2;
const ACTION_PAUSE_MS = 700;
const WAIT_PAUSE_MS = 200;
const UNTIL_MS = 150;
const TICK_MS = 1000;
const START_COUNTDOWN = 3;
const RESUME_COUNTDOWN = 3;
const DIALOG_COUNTDOWN = 2;

const SENSITIVE =
  /ارسال|بفرست|فرستادن|پرداخت|خرید|بخر|حذف|پاک کردن|ثبت نهایی|تایید نهایی|تأیید نهایی|انتشار|منتشر|انتقال|واریز|سفارش|\bsend\b|\bsubmit\b|\bpay\b|purchase|\bbuy\b|checkout|\bdelete\b|\bremove\b|discard|publish|transfer|place order|\bconfirm\b/i;
const MESSENGER =
  /telegram|whatsapp|outlook|mail|thunderbird|skype|teams|slack|discord|signal|bale|eitaa|rubika|soroush|تلگرام|واتس|بله|ایتا|روبیکا/i;
const BLOCKED_APP =
  /1password|bitwarden|lastpass|keepass|dashlane|keychain|enpass|nordpass|terminal|iterm|powershell|pwsh|cmd\.exe|windowsterminal|wt\.exe|conhost|alacritty|wezterm/i;
const PAYMENT_TITLE =
  /شاپرک|shaparak|درگاه پرداخت|پرداخت اینترنتی|اینترنت ?بانک|همراه ?بانک|internet ?bank|payment gateway/i;
const ENTER_KEYS = /(?:^|\+)(?:enter|return)$/;
const CLICKS = ["click", "double_click", "right_click"];
const FATAL_STEP = [401, 403, 404];
// A step is lost for good on those statuses, and when its successful answer cannot be read.
const fatalStep = (e) => FATAL_STEP.includes(e.status) || (e.status >= 200 && e.status < 300);

const T = {
  ready: "ولمار آماده است",
  busy: "ولمار همین الان روی کامپیوترت مشغول یک کار دیگر است؛ اول آن را تمام یا متوقف کن.",
  notStarted: "شروع نکردم.",
  noTask: "شروع نشد؛ دوباره بفرست.",
  thinking: "دارم فکر می‌کنم…",
  stopping: "دارم متوقف می‌کنم…",
  paused: "مکث کردم چون موس یا کیبورد را تکان دادی.",
  countdown: "… دستت را از موس و کیبورد بردار",
  countdownGoal: (goal) => `«${goal}» · `,
  question: "یک سؤال دارم",
  noAnswer: "(بدون جواب)",
  appError: "خطای اپ: ",
  done: "کار تمام شد.",
  stopped: "کار متوقف شد.",
  connect: "اتصال به ولمار برقرار نشد؛ اینترنت را بررسی کن.",
  httpError: (status) => `خطای ${status} از سرور ولمار`,
  unreadable: "پاسخ سرور ولمار خوانا نبود.",
  noAction: "پاسخ سرویس کاری برای انجام نداشت",
  blockedApp: (app) =>
    `پنجره‌ی جلو «${app}» است (مدیر رمز یا ترمینال) و ولمار از آن عکس نمی‌گیرد و به آن دست نمی‌زند. کارت را با آن تمام کن یا ببندش، بعد «ادامه» را بزن.`,
  paymentPage:
    "صفحه‌ی جلو صفحه‌ی بانک یا پرداخت است. ولمار پرداخت انجام نمی‌دهد؛ خودت تمامش کن یا ببندش، بعد «ادامه» را بزن.",
  handoverDefault:
    "این قسمت رمز یا اطلاعات پرداخت است و ولمار آن را تایپ نمی‌کند. خودت واردش کن و بعد «ادامه» را بزن.",

  // dialogs: title, confirming and refusing button
  consentTitle: "پیش از اولین کار با کامپیوتر",
  agree: "قبول دارم",
  disagree: "نه",
  yourPart: "این قسمت با خودت",
  goOn: "ادامه",
  stop: "توقف",
  problem: "یک مشکل پیش آمد",
  retry: "دوباره امتحان کن",
  questionTitle: "یک سؤال",
  send: "بفرست",
  handedOver: "انجام دادم، ادامه",
  confirmTitle: "تأیید لازم است",
  doIt: "انجام بده",
  dontDoIt: "نه، انجام نده",

  // the confirmation text
  typeIntro: "ولمار می‌خواهد این متن را تایپ کند:",
  typeIn: "در: ",
  keyIntro: "ولمار می‌خواهد کلید ",
  keyPress: " را بزند",
  keyWarning: ". ممکن است پیام یا فرم فرستاده شود.",
  actionIntro: "ولمار می‌خواهد ",
  elementName: (name) => "(نام دکمه روی صفحه: «" + name + "»)",
  warning: "این کار ممکن است چیزی بفرستد، پرداخت کند یا پاک کند.",

  // action texts (`describe`)
  click: "کلیک",
  double_click: "دوبار کلیک",
  right_click: "کلیک راست",
  move: "حرکت موس",
  drag: "کشیدن",
  typing: (t) => "تایپ «" + t + "»",
  key: "کلید ",
  scroll: "اسکرول",
  wait: "صبر می‌کنم صفحه آماده شود…",
  other: "…",

  consent: [
    "عکس صفحه‌ات برای پردازش به سرویس هوش مصنوعی خارج از ایران فرستاده می‌شود و جایی ذخیره نمی‌شود.",
    "ولمار هیچ‌وقت رمز، کد تأیید یا اطلاعات کارت را تایپ نمی‌کند؛ آنجا کار را به خودت می‌دهد.",
    "پیش از ارسال، پرداخت یا حذف از تو تأیید می‌گیرد.",
    "تا وقتی کار می‌کند به موس و کیبورد دست نزن. برای توقف «توقف» را بزن یا دو بار Esc.",
  ],

  // closing texts for the service's end reasons, when the outcome has no summary
  end: new Map([
    ["max_steps", "به سقف این کار رسیدم و متوقف شدم."],
    ["time", "وقت این کار تمام شد."],
    ["hotkey", "با دو بار Esc متوقف شد."],
    ["user", "متوقفش کردی."],
    ["declined", "متوقفش کردی."],
    ["stale", "کار نیمه‌کاره ماند."],
  ]),
};

// Sentences for the service's model, sent as `result` of the next step.
const RESULT = {
  first: "Nothing has been done yet; this is the first step.",
  paused: "The person touched the mouse or keyboard for a moment. Look at the screen again before acting.",
  guard:
    "A password manager, terminal, bank or payment window was in front; the person dealt with it and pressed continue.",
  answered: "The person answered: ",
  handover: "The person did that part themselves and pressed continue. Look at the screen again.",
  declined: "The person declined this action. Do not do it; find another way, ask them, or finish.",
  failed: "The action failed: ",
};
