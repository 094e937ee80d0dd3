// A feature that stands above settings (it registers its resources here) hands
// in the view of its own settings section at start-up instead of settings
// importing it.

import type { ComponentType } from "react";
import type { SettingsSection } from "../ops/navigate";

const views = new Map<SettingsSection, ComponentType>();

export function registerSettingsSectionView(section: SettingsSection, view: ComponentType): void {
  views.set(section, view);
}

export const settingsSectionView = (section: SettingsSection): ComponentType | undefined => views.get(section);
