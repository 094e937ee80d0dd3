// The built-in research templates. Each is a plain YAML text so the same
// reader checks them as it checks a user's.

const IC_MEMO = `id: ic-memo
version: 1
name: Investment committee memo
description: A decision memo for an investment committee, from thesis to recommendation.
output:
  format: doc
  exports: [docx, pdf, md, html]
sections:
  - id: summary
    title: Executive summary
    order: 1
    description: The recommendation, the size of the bet and the three reasons that matter most.
    depends_on: [thesis, risks]
    rubric:
      min_words: 120
      max_words: 400
      min_citations: 0
  - id: thesis
    title: Investment thesis
    order: 2
    description: Why this company, why now, and what has to be true.
    must_cover: [market timing, competitive edge, what has to be true]
    rubric:
      min_words: 200
      min_citations: 2
  - id: market
    title: Market and competition
    order: 3
    rubric:
      min_words: 200
      must_include_numbers: true
      min_citations: 2
  - id: financials
    title: Financials
    order: 4
    rubric:
      min_words: 150
      must_include_numbers: true
      min_citations: 1
  - id: risks
    title: Key risks and mitigants
    order: 5
    rubric:
      min_words: 150
      min_citations: 1
  - id: recommendation
    title: Recommendation
    order: 6
    depends_on: [thesis, market, financials, risks]
    rubric:
      min_words: 80
done_state:
  rollup: all_required
  blockers: [thesis]
`;

const MA_TARGET = `id: ma-target
version: 1
name: M&A target assessment
description: A first look at an acquisition target and how it would fit.
output:
  format: doc
sections:
  - id: overview
    title: Company overview
    order: 1
    rubric: { min_words: 150, min_citations: 2 }
  - id: strategic-fit
    title: Strategic fit
    order: 2
    rubric: { min_words: 150, min_citations: 1 }
  - id: financial-profile
    title: Financial profile
    order: 3
    rubric: { min_words: 150, must_include_numbers: true, min_citations: 2 }
  - id: synergies
    title: Synergies
    order: 4
    depends_on: [strategic-fit, financial-profile]
    rubric: { min_words: 120, must_include_numbers: true }
  - id: integration-risks
    title: Integration risks
    order: 5
    rubric: { min_words: 120, min_citations: 1 }
`;

const COMPETITOR_PROFILE = `id: competitor-profile
version: 1
name: Competitor profile
description: What a competitor sells, to whom, how well it is doing, and where it is heading.
output:
  format: doc
sections:
  - id: company
    title: Company at a glance
    order: 1
    rubric: { min_words: 100, must_include_numbers: true, min_citations: 2 }
  - id: products
    title: Products and pricing
    order: 2
    rubric: { min_words: 150, min_citations: 2 }
  - id: customers
    title: Customers and positioning
    order: 3
    rubric: { min_words: 120, min_citations: 1 }
  - id: strengths-weaknesses
    title: Strengths and weaknesses
    order: 4
    depends_on: [products, customers]
    rubric: { min_words: 120 }
  - id: outlook
    title: Outlook
    order: 5
    required: false
    rubric: { min_words: 80 }
`;

const MARKET_SIZING = `id: market-sizing
version: 1
name: Market sizing
description: Top-down and bottom-up estimates of a market, reconciled.
output:
  format: doc
sections:
  - id: definition
    title: Market definition
    order: 1
    rubric: { min_words: 100 }
  - id: top-down
    title: Top-down estimate
    order: 2
    depends_on: [definition]
    rubric: { min_words: 150, must_include_numbers: true, min_citations: 2 }
  - id: bottom-up
    title: Bottom-up estimate
    order: 3
    depends_on: [definition]
    rubric: { min_words: 150, must_include_numbers: true, min_citations: 1 }
  - id: reconciliation
    title: Reconciliation and growth
    order: 4
    depends_on: [top-down, bottom-up]
    rubric: { min_words: 120, must_include_numbers: true }
`;

const ADR = `id: adr
version: 1
name: Architecture decision record
description: One technical decision, the options weighed and the consequences accepted.
output:
  format: doc
  exports: [md, html]
sections:
  - id: context
    title: Context
    order: 1
    rubric: { min_words: 80 }
  - id: options
    title: Options considered
    order: 2
    rubric: { min_words: 150, min_citations: 1 }
  - id: decision
    title: Decision
    order: 3
    depends_on: [options]
    rubric: { min_words: 60 }
  - id: consequences
    title: Consequences
    order: 4
    depends_on: [decision]
    rubric: { min_words: 80 }
`;

export const BUILTIN_TEMPLATES: Readonly<Record<string, string>> = {
  "ic-memo": IC_MEMO,
  "ma-target": MA_TARGET,
  "competitor-profile": COMPETITOR_PROFILE,
  "market-sizing": MARKET_SIZING,
  adr: ADR,
};
