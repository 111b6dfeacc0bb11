"""axe-core run inside the installer's page through WebDriver.

The page never loads it: the library's source travels with the script WebDriver runs, so the
page's content security policy and its bundle stay what users get."""

from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2] / "page" / "node_modules" / "axe-core" / "axe.min.js"

# WCAG 2.0 to 2.2, levels A and AA: what the page promises; and axe's best practices, which say
# what a screen reader user meets first (a heading to land on, landmarks, one main region).
TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"]

_source = None


def audit(installer):
    """The violations in the page as it is now: a list of (rule id, [CSS targets])."""
    global _source
    if _source is None:
        _source = SOURCE.read_text()
    result = installer.driver.execute_async_script(
        _source
        + """
        const done = arguments[arguments.length - 1];
        window.axe
          .run(document, {runOnly: {type: "tag", values: arguments[0]}, resultTypes: ["violations"]})
          .then(r => done(r.violations.map(v => [v.id, v.nodes.map(n => n.target.join(" "))])),
                e => done([["axe failed", [String(e)]]]));
        """,
        TAGS,
    )
    return [(rule, targets) for rule, targets in result]
