// Where the identity providers answer, and the deployment's client ids. These
// are settings: a build (or a test, through the test bridge) fills in the hub's
// identity service and the Google client id; nothing here ships a secret.

export const oauthEndpoints = {
  googleAuth: "https://accounts.google.com/o/oauth2/v2/auth",
  googleToken: "https://oauth2.googleapis.com/token",
  googleUserInfo: "https://openidconnect.googleapis.com/v1/userinfo",
  microsoftAuth: "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
  microsoftToken: "https://login.microsoftonline.com/common/oauth2/v2.0/token",
  graphMe: "https://graph.microsoft.com/v1.0/me",
  githubAuth: "https://github.com/login/oauth/authorize",
  githubToken: "https://github.com/login/oauth/access_token",
  githubUser: "https://api.github.com/user",
  slackAuth: "https://slack.com/oauth/v2/authorize",
  slackToken: "https://slack.com/api/oauth.v2.access",
  notionAuth: "https://api.notion.com/v1/oauth/authorize",
  notionToken: "https://api.notion.com/v1/oauth/token",
  /** The hub's hosted identity service: deployment settings, empty in a build without one. */
  hubAuth: "",
  hubToken: "",
  hubClientId: "",
  /** The deployment's Google client id (a public PKCE client); empty when the build has none. */
  googleClientId: "",
};

/** Replaces entries of the table (known keys, text values only). */
export function replaceOAuthEndpoints(next: Record<string, unknown>): void {
  for (const [k, v] of Object.entries(next ?? {})) {
    if (typeof v === "string" && k in oauthEndpoints) (oauthEndpoints as Record<string, string>)[k] = v;
  }
}
