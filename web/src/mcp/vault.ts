// The shared Connections vault: "integrations.json" keeps each service's
// non-secret fields (the Atlassian workspace URL and e-mail); the API token
// lives in the credential store under "conn:<service>".

import { deleteCredential, getCredential, putCredential } from "../ai/credentials";
import { readSecretFile, writeSecretFile } from "../commands/files";
import { errorText, isShell } from "../core/shell";
import { DURABLE } from "../core/storage/registry";
import { toast } from "../core/toast";
import { basicAuthorization } from "./servers";

export const CONNECTION_SERVICES: Record<string, string> = { atlassian: "Atlassian (Jira + Confluence)" };

export interface ConnectionRecord {
  url?: string;
  email?: string;
}

interface VaultFile {
  connections: Record<string, ConnectionRecord>;
  pluginConfig: Record<string, unknown>;
  pluginEnabled: Record<string, unknown>;
}

export const connectionKeyOf = (service: string) => `conn:${service}`;

async function readVault(): Promise<VaultFile> {
  const empty: VaultFile = { connections: {}, pluginConfig: {}, pluginEnabled: {} };
  if (!isShell()) return empty;
  const text = await readSecretFile(DURABLE.integrations.file).catch(() => null);
  if (!text) return empty;
  try {
    const v = JSON.parse(text) as Partial<VaultFile>;
    const connections: Record<string, ConnectionRecord> = {};
    for (const [k, r] of Object.entries(v.connections ?? {})) {
      // A token an older build wrote into the file is not read from there.
      if (r && typeof r === "object") connections[k] = { url: (r as ConnectionRecord).url, email: (r as ConnectionRecord).email };
    }
    return { connections, pluginConfig: v.pluginConfig ?? {}, pluginEnabled: v.pluginEnabled ?? {} };
  } catch {
    return empty;
  }
}

export async function readConnection(service: string): Promise<ConnectionRecord & { token?: string }> {
  const rec = (await readVault()).connections[service] ?? {};
  const t = await getCredential(connectionKeyOf(service));
  return { ...rec, ...(t.status === "ok" && t.value ? { token: t.value } : {}) };
}

/** Saves a connection; a failure is shown as the important notice and answered false. */
export async function saveConnection(service: string, rec: ConnectionRecord & { token?: string }): Promise<boolean> {
  try {
    const v = await readVault();
    v.connections[service] = { url: rec.url ?? "", email: rec.email ?? "" };
    await writeSecretFile(DURABLE.integrations.file, JSON.stringify(v, null, 2));
    if (rec.token) {
      const r = await putCredential(connectionKeyOf(service), rec.token);
      if (r.status !== "ok") throw new Error(r.detail);
    } else if (rec.token === "") await deleteCredential(connectionKeyOf(service));
    return true;
  } catch (e) {
    toast(`Couldn’t save the connection credentials — ${errorText(e)}.`, 6000, { important: true });
    return false;
  }
}

/** "Basic " + Base64 of "<email>:<token>" when both are present. */
export async function connectionAuthorization(service: string): Promise<string | null> {
  const c = await readConnection(service);
  if (!c.email || !c.token) return null;
  return basicAuthorization(c.email, c.token);
}
