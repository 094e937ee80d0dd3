// How the artifact tools are named and how they word a refusal: one voice
// for the agent, whichever layer of a write said no.

export const T = (verb: string) => `agent_tools_artifact_${verb}_both`;

/** A refusal as the agent reads it: the sentence, then the layer that refused and why, e.g. "[edit/ambiguous]". */
export const refused = (layer: string, code: string, text: string) => `${text} [${layer}/${code}]`;
