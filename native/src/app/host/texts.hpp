#pragma once
// Every native text that a person reads, by area, so that wording and spelling are kept (and
// checked) in one place. Zero-width non-joiners (U+200C) are written as escapes.

#include <string>

namespace velmar {

// Windows: the title of every window the program opens.
inline const std::string kWindowTitle = "ولمار";

// Agent bridge: the refusals of agent_start; the key's is also key_set's.
inline const std::string kGoalText = "کار را کوتاه و روشن بنویس";
inline const std::string kKeyText = "کلید نامعتبر است";

// The closing record of a task whose agent page was lost with its process.
inline const std::string kTaskStoppedText = "کار متوقف شد.";

// Addresses: open_url refused.
inline const std::string kAddressText = "آدرس مجاز نیست";

// Capture, input actions and inspection.
inline const std::string kNoMonitorText = "صفحه\u200cنمایشی پیدا نشد";
inline const std::string kNoScreenshotText = "هنوز عکسی از صفحه گرفته نشده";

// Key names: the unknown name follows the first text.
inline const std::string kUnknownKeyText = "کلید ناشناخته: ";
inline const std::string kNoKeysText = "کلیدی داده نشد";
// A key combination holds more than six keys.
inline const std::string kTooManyKeysText = "ترکیب کلید بیش از ۶ کلید دارد";

// Downloads: every numbered name within the limit is taken.
inline const std::string kNoFreeNameText = "نام آزادی برای فایل در پوشه\u200cی Downloads پیدا نشد";

}  // namespace velmar
