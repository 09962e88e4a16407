// Every test starts with both text tables there, as a window has them once its
// first screen is idle: a view that switches language mid-test shows the new
// texts at once. (The fetching itself is tested in ui/i18n.)
import { LANGUAGES, loadLanguage } from "../ui/i18n/translate";

await Promise.all(LANGUAGES.map(loadLanguage));
