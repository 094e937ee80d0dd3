// Naming a new file beside others: light, for the actions the start-up chunk holds.

/** The free name in a folder: the name itself, else "<base> (2)<ext>" … up to 999. */
export async function freeName(folder: string, name: string, exists: (path: string) => Promise<boolean>): Promise<string | null> {
  if (!(await exists(`${folder}/${name}`))) return name;
  const dot = name.lastIndexOf(".");
  const [base, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  for (let i = 2; i <= 999; i++) {
    const n = `${base} (${i})${ext}`;
    if (!(await exists(`${folder}/${n}`))) return n;
  }
  return null;
}
