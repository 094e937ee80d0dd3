/// <reference types="node" />
// A self-signed certificate made with the openssl CLI when a test starts, for
// the names the fakes answer on: localhost, 127.0.0.1, ::1 and 127.0.0.2.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export interface Certificate {
  cert: string;
  key: string;
  /** The certificate's file, for clients that trust it explicitly; removed by remove(). */
  certFile: string;
  remove(): void;
}

export function makeCertificate(): Certificate {
  const dir = mkdtempSync(join(tmpdir(), "halm-fake-cert-"));
  const certFile = join(dir, "cert.pem");
  const keyFile = join(dir, "key.pem");
  execFileSync(
    "openssl",
    [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
      "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,IP:127.0.0.2",
      "-keyout", keyFile, "-out", certFile,
    ],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  return {
    cert: readFileSync(certFile, "utf8"),
    key: readFileSync(keyFile, "utf8"),
    certFile,
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
