// Storage core: store files, meta keys, domain policies; the indexer reading.

import { shellInvoke } from "../core/shell";

export interface StorageInfo {
  app_data_dir?: string;
  domains: Array<{ domain: string; path?: string; file_size: number; row_count_total: number; schema_version: number }>;
  [k: string]: unknown;
}
export const storageInfo = () => shellInvoke<StorageInfo>("storage_info");
export const storageMetaGet = (domain: string, key: string) => shellInvoke<string | null>("storage_meta_get", { domain, key });
export const storageMetaSet = (domain: string, key: string, value: string) =>
  shellInvoke<null>("storage_meta_set", { domain, key, value });
export const policyReadAll = () => shellInvoke<unknown>("policy_read_all");
export const indexerStatus = () => shellInvoke<unknown>("indexer_status");
