// Settings → Integrations: the shared connection credentials MCP servers of
// auth "From Connection" use (Atlassian: workspace URL, e-mail, API token).

import { useEffect, useState } from "react";
import { toast } from "../core/toast";
import { readConnection, saveConnection } from "./vault";

export function IntegrationsSettings() {
  const [url, setUrl] = useState("");
  const [email, setEmail] = useState("");
  const [token, setToken] = useState("");
  const [hasToken, setHasToken] = useState(false);
  useEffect(() => {
    void readConnection("atlassian").then((c) => {
      setUrl(c.url ?? "");
      setEmail(c.email ?? "");
      setHasToken(!!c.token);
    });
  }, []);
  const save = async () => {
    if (await saveConnection("atlassian", { url: url.trim(), email: email.trim(), ...(token ? { token } : {}) })) {
      setHasToken(hasToken || !!token);
      setToken("");
      toast("Saved the Atlassian connection", 3000);
    }
  };
  return (
    <section className="integrations" data-settings-integrations>
      <h2>Integrations</h2>
      <p className="muted">Credentials shared by MCP servers whose auth is “From Connection”. The API token is kept in the system credential store.</p>
      <h3>Atlassian (Jira + Confluence)</h3>
      <label>
        Workspace URL <input value={url} placeholder="https://your-team.atlassian.net" onChange={(e) => setUrl(e.target.value)} />
      </label>
      <label>
        Account e-mail <input value={email} onChange={(e) => setEmail(e.target.value)} />
      </label>
      <label>
        API token <input type="password" value={token} placeholder={hasToken ? "saved — type to replace" : ""} onChange={(e) => setToken(e.target.value)} autoComplete="off" />
      </label>
      <button onClick={() => void save()}>Save</button>
    </section>
  );
}
