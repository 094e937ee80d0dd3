export { InflateCapError, looksLikeZip, ZipPackage } from "./zip";
export { parseXml, XmlError, elements, child, descendants, attr, textContent, type XmlElement, type XmlNode } from "./xml";
export { parseRelationships, relsPathFor, dirOf, type Relationship } from "./rels";
export { readStartTag, newStartTag } from "./tag";
