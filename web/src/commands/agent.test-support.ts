// Commands that only tests call, to look at what the program left behind.
import { shellInvoke as invoke } from "../core/shell";

/** A bot's folder. */
export const botFolderPath = (botId: string) => invoke<string>("bot_folder_path", { botId });
