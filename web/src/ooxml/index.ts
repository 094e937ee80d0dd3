export { InflateCapError, inflateCapped, declaredSize, looksLikeZip, repairEocdComment, ZipPackage, type InflateBudget, type PackageLimits } from "./zip";
export { parseXml, XmlError, isElement, elements, child, path, descendants, attr, textContent, type XmlElement, type XmlNode, type XmlLimits, type XmlOptions, type XmlErrorKind } from "./xml";
export { parseRelationships, relsPathFor, resolvePartPath, dirOf, type Relationship } from "./rels";
export { readStartTag, newStartTag, plainNameEnd, isXmlSpace, type StartTag } from "./tag";
