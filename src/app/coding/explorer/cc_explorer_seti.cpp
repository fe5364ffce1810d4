/*
 * Picks an icon for a file or folder name and paints it. A name is looked up in two constant
 * tables, first whole names and then extensions, and the row found becomes a SetiIconDef of glyph,
 * colour and short label. The widget, pixmap and icon functions all paint through paintSetiIcon,
 * which draws the glyph when the icon font was registered and otherwise draws a folder or a
 * labelled page by hand. SetiIconRegistry::init fills the process-wide registry, font family and
 * font flag without a lock, so it has to run before lookups; until then each file gets the default
 * icon.
 */
#include "app/coding/explorer/cc_explorer_seti.h"

#include "platform/app_assets.h"

#include <QtGui/QFontDatabase>
#include <QtGui/QFontMetricsF>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace tallisk {

namespace {

// Marks a row without a colour of its own. As an ARGB value zero is fully transparent, so no
// visible colour is lost by reserving it.
constexpr quint32 kNoColor = 0;

// One row of the lookup tables. Keys must be lower case, because names are lowered before the
// comparison, and the rows of a table must stay in ascending UTF-16 order, because setiLookup does
// a binary search. A row put in the wrong place can hide itself and others from the lookup.
struct SetiTableRow {
    std::u16string_view key;
    char16_t glyph;
    // ARGB with the alpha in the top byte. It has to be 0xFF for an opaque icon, since
    // QColor::fromRgba keeps the alpha it is given.
    quint32 color;
};

// Whole file names.
constexpr SetiTableRow kSetiNames[] = {
    {u"babel.config.cjs", 0xE005, 0xFFCBCB41},
    {u"babel.config.js", 0xE005, 0xFFCBCB41},
    {u"babel.config.json", 0xE005, 0xFFCBCB41},
    {u"bower.json", 0xE023, 0xFFD4D7D6},
    {u"build", 0xE092, 0xFF6D8086},
    {u"build.bazel", 0xE092, 0xFF6D8086},
    {u"changelog", 0xE04A, 0xFFA074C4},
    {u"changelog.md", 0xE04A, 0xFFA074C4},
    {u"changelog.txt", 0xE04A, 0xFFA074C4},
    {u"changes", 0xE04A, 0xFFA074C4},
    {u"changes.md", 0xE04A, 0xFFA074C4},
    {u"changes.txt", 0xE04A, 0xFFA074C4},
    {u"cmakelists.txt", 0xE023, 0xFFD4D7D6},
    {u"compiling", 0xE04A, 0xFFA074C4},
    {u"compiling.md", 0xE04A, 0xFFA074C4},
    {u"compiling.txt", 0xE04A, 0xFFA074C4},
    {u"contributing", 0xE04A, 0xFFA074C4},
    {u"contributing.md", 0xE04A, 0xFFA074C4},
    {u"contributing.txt", 0xE04A, 0xFFA074C4},
    {u"copying", 0xE05A, 0xFFCBCB41},
    {u"copying.md", 0xE05A, 0xFFCBCB41},
    {u"copying.txt", 0xE05A, 0xFFCBCB41},
    {u"docker-healthcheck", 0xE023, 0xFFD4D7D6},
    {u"eslint.config.js", 0xE02D, 0xFFA074C4},
    {u"firebase.json", 0xE023, 0xFFD4D7D6},
    {u"geckodriver", 0xE023, 0xFFD4D7D6},
    {u"gruntfile.babel.js", 0xE036, 0xFFE37933},
    {u"gruntfile.coffee", 0xE036, 0xFFE37933},
    {u"gruntfile.js", 0xE036, 0xFFE37933},
    {u"gulpfile", 0xE036, 0xFFE37933},
    {u"gulpfile.js", 0xE036, 0xFFE37933},
    {u"ionic.config.json", 0xE023, 0xFFD4D7D6},
    {u"ionic.project", 0xE023, 0xFFD4D7D6},
    {u"jenkinsfile", 0xE023, 0xFFD4D7D6},
    {u"karma.conf.cjs", 0xE01F, 0xFF4D5A5E},
    {u"karma.conf.coffee", 0xE01F, 0xFF4D5A5E},
    {u"karma.conf.js", 0xE01F, 0xFF4D5A5E},
    {u"karma.conf.mjs", 0xE01F, 0xFF4D5A5E},
    {u"licence", 0xE05A, 0xFFCBCB41},
    {u"licence.md", 0xE05A, 0xFFCBCB41},
    {u"licence.txt", 0xE05A, 0xFFCBCB41},
    {u"license", 0xE05A, 0xFFCBCB41},
    {u"license.md", 0xE05A, 0xFFCBCB41},
    {u"license.txt", 0xE05A, 0xFFCBCB41},
    {u"mime.types", 0xE019, 0xFF6D8086},
    {u"mix", 0xE023, 0xFFD4D7D6},
    {u"mvnw", 0xE023, 0xFFD4D7D6},
    {u"npm-debug.log", 0xE068, 0xFF41535B},
    {u"omakefile", 0xE023, 0xFFD4D7D6},
    {u"platformio.ini", 0xE023, 0xFFD4D7D6},
    {u"pom.xml", 0xE023, 0xFFD4D7D6},
    {u"procfile", 0xE023, 0xFFD4D7D6},
    {u"qmakefile", 0xE023, 0xFFD4D7D6},
    {u"readme", 0xE07A, 0xFF519ABA},
    {u"readme.md", 0xE04D, 0xFF519ABA},
    {u"readme.txt", 0xE07A, 0xFF519ABA},
    {u"rollup.config.js", 0xE09E, 0xFF519ABA},
    {u"sass-lint.yml", 0xE023, 0xFFD4D7D6},
    {u"stylelint.config.cjs", 0xE08D, 0xFFD4D7D6},
    {u"stylelint.config.js", 0xE08D, 0xFFD4D7D6},
    {u"stylelint.config.mjs", 0xE08D, 0xFFD4D7D6},
    {u"swagger.json", 0xE08B, 0xFF8DC149},
    {u"swagger.yaml", 0xE08B, 0xFF8DC149},
    {u"swagger.yml", 0xE08B, 0xFF8DC149},
    {u"todo", 0xE096, kNoColor},
    {u"todo.md", 0xE096, kNoColor},
    {u"todo.txt", 0xE096, kNoColor},
    {u"tsconfig.json", 0xE098, 0xFF519ABA},
    {u"version", 0xE04A, 0xFFA074C4},
    {u"version.md", 0xE04A, 0xFFA074C4},
    {u"version.txt", 0xE04A, 0xFFA074C4},
    {u"vite.config.cjs", 0xE09E, 0xFF519ABA},
    {u"vite.config.cts", 0xE09E, 0xFF519ABA},
    {u"vite.config.js", 0xE09E, 0xFF519ABA},
    {u"vite.config.mjs", 0xE09E, 0xFF519ABA},
    {u"vite.config.mts", 0xE09E, 0xFF519ABA},
    {u"vite.config.ts", 0xE09E, 0xFF519ABA},
    {u"webpack.common.cjs", 0xE09E, 0xFF519ABA},
    {u"webpack.common.js", 0xE09E, 0xFF519ABA},
    {u"webpack.common.mjs", 0xE09E, 0xFF519ABA},
    {u"webpack.common.ts", 0xE09E, 0xFF519ABA},
    {u"webpack.config.build.cjs", 0xE09E, 0xFF519ABA},
    {u"webpack.config.build.js", 0xE09E, 0xFF519ABA},
    {u"webpack.config.build.mjs", 0xE09E, 0xFF519ABA},
    {u"webpack.config.build.ts", 0xE09E, 0xFF519ABA},
    {u"webpack.config.cjs", 0xE09E, 0xFF519ABA},
    {u"webpack.config.js", 0xE09E, 0xFF519ABA},
    {u"webpack.config.mjs", 0xE09E, 0xFF519ABA},
    {u"webpack.config.ts", 0xE09E, 0xFF519ABA},
    {u"webpack.dev.cjs", 0xE09E, 0xFF519ABA},
    {u"webpack.dev.js", 0xE09E, 0xFF519ABA},
    {u"webpack.dev.mjs", 0xE09E, 0xFF519ABA},
    {u"webpack.dev.ts", 0xE09E, 0xFF519ABA},
    {u"webpack.prod.cjs", 0xE09E, 0xFF519ABA},
    {u"webpack.prod.js", 0xE09E, 0xFF519ABA},
    {u"webpack.prod.mjs", 0xE09E, 0xFF519ABA},
    {u"webpack.prod.ts", 0xE09E, 0xFF519ABA},
    {u"workspace", 0xE092, 0xFF6D8086},
    {u"workspace.bazel", 0xE092, 0xFF6D8086},
    {u"yarn.clean", 0xE0A6, 0xFF519ABA},
    {u"yarn.lock", 0xE0A6, 0xFF519ABA},
};

// Extensions; a key with a dot is a compound suffix.
constexpr SetiTableRow kSetiExtensions[] = {
    {u"3dm", 0xE012, 0xFF6D8086},
    {u"3ds", 0xE012, 0xFF6D8086},
    {u"ad", 0xE023, 0xFF6D8086},
    {u"ai", 0xE04C, 0xFFA074C4},
    {u"apex", 0xE023, 0xFF6D8086},
    {u"argdown", 0xE023, 0xFF6D8086},
    {u"article", 0xE023, 0xFF6D8086},
    {u"asax", 0xE023, 0xFF6D8086},
    {u"ascx", 0xE023, 0xFF6D8086},
    {u"asm", 0xE023, 0xFF6D8086},
    {u"aspx", 0xE023, 0xFF6D8086},
    {u"avi", 0xE0A1, 0xFFF55385},
    {u"avif", 0xE04C, 0xFFA074C4},
    {u"babelrc", 0xE005, 0xFFCBCB41},
    {u"babelrc.cjs", 0xE005, 0xFFCBCB41},
    {u"babelrc.js", 0xE005, 0xFFCBCB41},
    {u"bash", 0xE089, 0xFF8DC149},
    {u"bat", 0xE089, 0xFFCBCB41},
    {u"bazel", 0xE007, 0xFF8DC149},
    {u"bazelignore", 0xE007, 0xFF8DC149},
    {u"bazelrc", 0xE007, 0xFF4D5A5E},
    {u"bazelversion", 0xE007, 0xFF8DC149},
    {u"bicep", 0xE023, 0xFF6D8086},
    {u"blade", 0xE023, 0xFF6D8086},
    {u"bowerrc", 0xE023, 0xFF6D8086},
    {u"bsl", 0xE023, 0xFF6D8086},
    {u"build", 0xE007, 0xFF8DC149},
    {u"bzl", 0xE007, 0xFF8DC149},
    {u"c", 0xE010, 0xFF519ABA},
    {u"cake", 0xE023, 0xFF6D8086},
    {u"cc", 0xE01A, 0xFF519ABA},
    {u"cer", 0xE05F, 0xFFCBCB41},
    {u"cert", 0xE05F, 0xFFCBCB41},
    {u"cfc", 0xE023, 0xFF6D8086},
    {u"cfm", 0xE023, 0xFF6D8086},
    {u"chatagent", 0xE023, 0xFF6D8086},
    {u"cjs", 0xE051, 0xFFCBCB41},
    {u"cjs.map", 0xE051, 0xFFCBCB41},
    {u"cjsx", 0xE07E, 0xFF519ABA},
    {u"class", 0xE050, 0xFFCC3E44},
    {u"classpath", 0xE050, 0xFFCC3E44},
    {u"clj", 0xE02F, 0xFFCBCB41},
    {u"cljc", 0xE02F, 0xFFCBCB41},
    {u"cljs", 0xE02F, 0xFFCBCB41},
    {u"cls", 0xE023, 0xFF6D8086},
    {u"cmd", 0xE089, 0xFFCBCB41},
    {u"cmx", 0xE061, 0xFFCC3E44},
    {u"cmxa", 0xE061, 0xFFCC3E44},
    {u"codeclimate.yml", 0xE0A7, 0xFFA074C4},
    {u"coffee", 0xE01C, 0xFF519ABA},
    {u"component", 0xE023, 0xFF6D8086},
    {u"config", 0xE023, 0xFF6D8086},
    {u"cpp", 0xE01A, 0xFF519ABA},
    {u"cr", 0xE023, 0xFF6D8086},
    {u"crt", 0xE05F, 0xFFCBCB41},
    {u"cs", 0xE015, 0xFF519ABA},
    {u"cson", 0xE055, 0xFFCBCB41},
    {u"css", 0xE01D, 0xFF519ABA},
    {u"css.map", 0xE01D, 0xFF519ABA},
    {u"csv", 0xE0A5, 0xFF8DC149},
    {u"ctp", 0xE023, 0xFF6D8086},
    {u"cts", 0xE099, 0xFF519ABA},
    {u"cuda-cpp", 0xE01A, 0xFF519ABA},
    {u"cuh", 0xE01A, 0xFF519ABA},
    {u"cxx", 0xE01A, 0xFF519ABA},
    {u"d", 0xE023, 0xFF6D8086},
    {u"dae", 0xE012, 0xFF6D8086},
    {u"dart", 0xE021, 0xFF519ABA},
    {u"direnv", 0xE02E, 0xFFCBCB41},
    {u"django-html", 0xE023, 0xFF6D8086},
    {u"doc", 0xE0A4, 0xFF519ABA},
    {u"dockercompose", 0xE02A, 0xFF519ABA},
    {u"dockerfile", 0xE02A, 0xFF519ABA},
    {u"dockerignore", 0xE02A, 0xFF519ABA},
    {u"docx", 0xE0A4, 0xFF519ABA},
    {u"ds_store", 0xE023, 0xFF6D8086},
    {u"dtx", 0xE095, 0xFF8DC149},
    {u"ecr", 0xE023, 0xFF6D8086},
    {u"edn", 0xE02F, 0xFFCBCB41},
    {u"ejs", 0xE056, 0xFF8DC149},
    {u"elm", 0xE02B, 0xFF519ABA},
    {u"env", 0xE02E, 0xFFCBCB41},
    {u"eot", 0xE031, 0xFFCC3E44},
    {u"epp", 0xE023, 0xFF6D8086},
    {u"erb", 0xE07D, 0xFFCC3E44},
    {u"erb.html", 0xE07D, 0xFFCC3E44},
    {u"es", 0xE051, 0xFFCBCB41},
    {u"es5", 0xE051, 0xFFCBCB41},
    {u"es7", 0xE051, 0xFFCBCB41},
    {u"eslintignore", 0xE02D, 0xFFA074C4},
    {u"eslintrc", 0xE02D, 0xFFA074C4},
    {u"eslintrc.cjs", 0xE02D, 0xFFA074C4},
    {u"eslintrc.js", 0xE02D, 0xFFA074C4},
    {u"eslintrc.json", 0xE02D, 0xFFA074C4},
    {u"eslintrc.yaml", 0xE02D, 0xFFA074C4},
    {u"eslintrc.yml", 0xE02D, 0xFFA074C4},
    {u"ex", 0xE02C, 0xFFA074C4},
    {u"exs", 0xE02C, 0xFFA074C4},
    {u"firebaserc", 0xE023, 0xFF6D8086},
    {u"flac", 0xE00B, 0xFFA074C4},
    {u"fs", 0xE046, 0xFF519ABA},
    {u"fsx", 0xE046, 0xFF519ABA},
    {u"gd", 0xE040, 0xFF8DC149},
    {u"gif", 0xE04C, 0xFFA074C4},
    {u"git-commit", 0xE034, 0xFF41535B},
    {u"gitattributes", 0xE034, 0xFF41535B},
    {u"gitconfig", 0xE034, 0xFF41535B},
    {u"github-issues", 0xE023, 0xFF6D8086},
    {u"gitignore", 0xE034, 0xFF41535B},
    {u"gitkeep", 0xE034, 0xFF41535B},
    {u"gitlab-ci.yml", 0xE0A7, 0xFFA074C4},
    {u"gitmodules", 0xE034, 0xFF41535B},
    {u"go", 0xE03E, 0xFF519ABA},
    {u"godot", 0xE040, 0xFF8DC149},
    {u"gql", 0xE03F, 0xFF8DC149},
    {u"gradle", 0xE023, 0xFF6D8086},
    {u"graphql", 0xE03F, 0xFF8DC149},
    {u"graphqls", 0xE03F, 0xFF8DC149},
    {u"groovy", 0xE023, 0xFF6D8086},
    {u"gsp", 0xE023, 0xFF6D8086},
    {u"h", 0xE010, 0xFF519ABA},
    {u"h++", 0xE01A, 0xFF519ABA},
    {u"hack", 0xE023, 0xFF6D8086},
    {u"haml", 0xE03B, 0xFFE37933},
    {u"handlebars", 0xE03B, 0xFFE37933},
    {u"happenings", 0xE023, 0xFF6D8086},
    {u"haxe", 0xE023, 0xFF6D8086},
    {u"hbs", 0xE03B, 0xFFE37933},
    {u"hh", 0xE01A, 0xFF519ABA},
    {u"hpp", 0xE01A, 0xFF519ABA},
    {u"hs", 0xE041, 0xFFA074C4},
    {u"htaccess", 0xE023, 0xFF6D8086},
    {u"htm", 0xE048, 0xFFE37933},
    {u"html", 0xE048, 0xFFE37933},
    {u"html.erb", 0xE07D, 0xFFCC3E44},
    {u"hu", 0xE023, 0xFF6D8086},
    {u"hx", 0xE023, 0xFF6D8086},
    {u"hxml", 0xE023, 0xFF6D8086},
    {u"hxp", 0xE023, 0xFF6D8086},
    {u"hxs", 0xE023, 0xFF6D8086},
    {u"hxx", 0xE01A, 0xFF519ABA},
    {u"ico", 0xE04C, 0xFFA074C4},
    {u"ins", 0xE023, 0xFF6D8086},
    {u"instructions", 0xE023, 0xFF6D8086},
    {u"ipynb", 0xE07B, 0xFF519ABA},
    {u"jade", 0xE04F, 0xFFF55385},
    {u"jar", 0xE050, 0xFFCC3E44},
    {u"java", 0xE050, 0xFFCC3E44},
    {u"jinja", 0xE056, 0xFF8DC149},
    {u"jinja2", 0xE056, 0xFF8DC149},
    {u"jl", 0xE05E, 0xFF519ABA},
    {u"jpeg", 0xE04C, 0xFFA074C4},
    {u"jpg", 0xE04C, 0xFFA074C4},
    {u"js", 0xE051, 0xFFCBCB41},
    {u"js.map", 0xE051, 0xFFCBCB41},
    {u"jscsrc", 0xE023, 0xFF6D8086},
    {u"jshintrc", 0xE023, 0xFF6D8086},
    {u"json", 0xE055, 0xFFCBCB41},
    {u"jsonc", 0xE055, 0xFFCBCB41},
    {u"jsonl", 0xE055, 0xFFCBCB41},
    {u"jsx", 0xE07E, 0xFF519ABA},
    {u"key", 0xE05F, 0xFFCBCB41},
    {u"kt", 0xE057, 0xFFE37933},
    {u"kts", 0xE057, 0xFFE37933},
    {u"latex", 0xE095, 0xFF8DC149},
    {u"less", 0xE05B, 0xFF519ABA},
    {u"lhs", 0xE041, 0xFFA074C4},
    {u"liquid", 0xE056, 0xFF8DC149},
    {u"litcoffee", 0xE01C, 0xFF519ABA},
    {u"ls", 0xE023, 0xFF6D8086},
    {u"lua", 0xE05D, 0xFF519ABA},
    {u"m", 0xE01A, 0xFF519ABA},
    {u"markdown", 0xE060, 0xFF519ABA},
    {u"master", 0xE023, 0xFF6D8086},
    {u"md", 0xE060, 0xFF519ABA},
    {u"mdo", 0xE060, 0xFF519ABA},
    {u"mdx", 0xE060, 0xFF519ABA},
    {u"mjs", 0xE051, 0xFFCBCB41},
    {u"mjs.map", 0xE051, 0xFFCBCB41},
    {u"mk", 0xE023, 0xFF6D8086},
    {u"ml", 0xE061, 0xFFCC3E44},
    {u"mli", 0xE061, 0xFFCC3E44},
    {u"mm", 0xE01A, 0xFF519ABA},
    {u"mov", 0xE0A1, 0xFFF55385},
    {u"mp3", 0xE00B, 0xFFA074C4},
    {u"mp4", 0xE0A1, 0xFFF55385},
    {u"mpg", 0xE0A1, 0xFFF55385},
    {u"mts", 0xE099, 0xFF519ABA},
    {u"mustache", 0xE03B, 0xFFE37933},
    {u"nim", 0xE018, 0xFFA074C4},
    {u"nims", 0xE018, 0xFFA074C4},
    {u"nj", 0xE056, 0xFF8DC149},
    {u"njk", 0xE056, 0xFF8DC149},
    {u"njs", 0xE051, 0xFFCBCB41},
    {u"npm-debug.log", 0xE067, 0xFF41535B},
    {u"npmignore", 0xE067, 0xFF41535B},
    {u"npmrc", 0xE067, 0xFF41535B},
    {u"nunj", 0xE056, 0xFF8DC149},
    {u"nunjs", 0xE056, 0xFF8DC149},
    {u"nunjucks", 0xE056, 0xFF8DC149},
    {u"obj", 0xE012, 0xFF6D8086},
    {u"ocaml", 0xE061, 0xFFCC3E44},
    {u"odata", 0xE023, 0xFF6D8086},
    {u"ogg", 0xE00B, 0xFFA074C4},
    {u"ogv", 0xE0A1, 0xFFF55385},
    {u"otf", 0xE031, 0xFFCC3E44},
    {u"pddl", 0xE023, 0xFF6D8086},
    {u"pdf", 0xE06A, 0xFFCC3E44},
    {u"pem", 0xE05F, 0xFFCBCB41},
    {u"php", 0xE06D, 0xFFA074C4},
    {u"php.inc", 0xE06D, 0xFFA074C4},
    {u"pipeline", 0xE023, 0xFF6D8086},
    {u"pl", 0xE06C, 0xFF519ABA},
    {u"plan", 0xE023, 0xFF6D8086},
    {u"pm", 0xE06C, 0xFF519ABA},
    {u"png", 0xE04C, 0xFFA074C4},
    {u"postcss", 0xE01D, 0xFF519ABA},
    {u"pp", 0xE023, 0xFF6D8086},
    {u"prisma", 0xE023, 0xFF6D8086},
    {u"pro", 0xE06C, 0xFF519ABA},
    {u"prompt", 0xE023, 0xFF6D8086},
    {u"properties", 0xE023, 0xFF6D8086},
    {u"ps1", 0xE071, 0xFF519ABA},
    {u"psd", 0xE04C, 0xFFA074C4},
    {u"psd1", 0xE071, 0xFF519ABA},
    {u"psm1", 0xE071, 0xFF519ABA},
    {u"purs", 0xE023, 0xFF6D8086},
    {u"pxm", 0xE04C, 0xFFA074C4},
    {u"py", 0xE07B, 0xFF519ABA},
    {u"pyi", 0xE07B, 0xFF519ABA},
    {u"pyw", 0xE07B, 0xFF519ABA},
    {u"r", 0xE078, 0xFFE37933},
    {u"razor", 0xE023, 0xFF6D8086},
    {u"rb", 0xE07D, 0xFFCC3E44},
    {u"re", 0xE023, 0xFF6D8086},
    {u"res", 0xE023, 0xFF6D8086},
    {u"resi", 0xE023, 0xFF6D8086},
    {u"rmd", 0xE060, 0xFF519ABA},
    {u"rs", 0xE07C, 0xFFE37933},
    {u"s", 0xE023, 0xFF6D8086},
    {u"sass", 0xE084, 0xFFF55385},
    {u"sbt", 0xE082, 0xFFCC3E44},
    {u"scala", 0xE082, 0xFFCC3E44},
    {u"scss", 0xE084, 0xFFF55385},
    {u"search-result", 0xE023, 0xFF6D8086},
    {u"sh", 0xE089, 0xFF8DC149},
    {u"skill", 0xE023, 0xFF6D8086},
    {u"slang", 0xE023, 0xFF6D8086},
    {u"slide", 0xE023, 0xFF6D8086},
    {u"slim", 0xE023, 0xFF6D8086},
    {u"slugignore", 0xE023, 0xFF6D8086},
    {u"smarty.tpl", 0xE056, 0xFF8DC149},
    {u"sol", 0xE023, 0xFF6D8086},
    {u"soql", 0xE08A, 0xFFF55385},
    {u"spec.cjs", 0xE051, 0xFFE37933},
    {u"spec.js", 0xE051, 0xFFE37933},
    {u"spec.jsx", 0xE051, 0xFFE37933},
    {u"spec.mjs", 0xE051, 0xFFE37933},
    {u"spec.ts", 0xE099, 0xFFE37933},
    {u"spec.tsx", 0xE099, 0xFFE37933},
    {u"springbeans", 0xE023, 0xFF6D8086},
    {u"sql", 0xE08A, 0xFFF55385},
    {u"sss", 0xE01D, 0xFF519ABA},
    {u"stache", 0xE03B, 0xFFE37933},
    {u"static", 0xE023, 0xFF6D8086},
    {u"stl", 0xE012, 0xFF6D8086},
    {u"sty", 0xE095, 0xFF8DC149},
    {u"styl", 0xE08E, 0xFF8DC149},
    {u"stylelintignore", 0xE08D, 0xFFD4D7D6},
    {u"stylelintrc", 0xE08D, 0xFFD4D7D6},
    {u"stylelintrc.js", 0xE08D, 0xFFD4D7D6},
    {u"stylelintrc.json", 0xE08D, 0xFFD4D7D6},
    {u"stylelintrc.yaml", 0xE08D, 0xFFD4D7D6},
    {u"stylelintrc.yml", 0xE08D, 0xFFD4D7D6},
    {u"stylus", 0xE08E, 0xFF8DC149},
    {u"sublime-project", 0xE023, 0xFF6D8086},
    {u"sublime-workspace", 0xE023, 0xFF6D8086},
    {u"svelte", 0xE08F, 0xFFE37933},
    {u"svg", 0xE091, 0xFFA074C4},
    {u"svgx", 0xE091, 0xFFA074C4},
    {u"swift", 0xE090, 0xFFE37933},
    {u"test.cjs", 0xE051, 0xFFE37933},
    {u"test.js", 0xE051, 0xFFE37933},
    {u"test.jsx", 0xE051, 0xFFE37933},
    {u"test.mjs", 0xE051, 0xFFE37933},
    {u"test.ts", 0xE099, 0xFFE37933},
    {u"test.tsx", 0xE099, 0xFFE37933},
    {u"tex", 0xE095, 0xFF8DC149},
    {u"tf", 0xE03C, 0xFFA074C4},
    {u"tf.json", 0xE055, 0xFFCBCB41},
    {u"tfvars", 0xE03C, 0xFFA074C4},
    {u"tfvars.json", 0xE055, 0xFFCBCB41},
    {u"tiff", 0xE04C, 0xFFA074C4},
    {u"tmp", 0xE0A2, 0xFF6D8086},
    {u"todo", 0xE096, kNoColor},
    {u"toml", 0xE04E, 0xFFCBCB41},
    {u"tpl", 0xE056, 0xFF8DC149},
    {u"tres", 0xE040, 0xFF8DC149},
    {u"ts", 0xE099, 0xFF519ABA},
    {u"tscn", 0xE040, 0xFF8DC149},
    {u"tsx", 0xE07F, 0xFF519ABA},
    {u"ttf", 0xE031, 0xFFCC3E44},
    {u"twig", 0xE056, 0xFF8DC149},
    {u"vala", 0xE023, 0xFF6D8086},
    {u"vapi", 0xE023, 0xFF6D8086},
    {u"vue", 0xE0A3, 0xFF8DC149},
    {u"wasm", 0xE0A0, 0xFFA074C4},
    {u"wat", 0xE0A0, 0xFFA074C4},
    {u"wav", 0xE00B, 0xFFA074C4},
    {u"webm", 0xE0A1, 0xFFF55385},
    {u"webp", 0xE04C, 0xFFA074C4},
    {u"wgt", 0xE023, 0xFF6D8086},
    {u"woff", 0xE031, 0xFFCC3E44},
    {u"woff2", 0xE031, 0xFFCC3E44},
    {u"workspace", 0xE023, 0xFF6D8086},
    {u"wsdl", 0xE0A8, 0xFFE37933},
    {u"xhtml", 0xE048, 0xFFE37933},
    {u"xls", 0xE0A5, 0xFF8DC149},
    {u"xlsx", 0xE0A5, 0xFF8DC149},
    {u"xml", 0xE0A8, 0xFFE37933},
    {u"xsd", 0xE0A8, 0xFFE37933},
    {u"xsl", 0xE0A8, 0xFFE37933},
    {u"yaml", 0xE0A7, 0xFFA074C4},
    {u"yml", 0xE0A7, 0xFFA074C4},
    {u"zig", 0xE0A6, 0xFF519ABA},
    {u"zip", 0xE0A9, 0xFF6D8086},
    {u"zsh", 0xE089, 0xFF8DC149},
};

// Accepts lower-case ASCII letters and digits, which is enough because the labels are built from
// the lower-case table keys, not from the name the user sees. Dots, dashes, underscores and plus
// signs are skipped.
bool setiLabelChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

// A named file shows its name's first letter.
QString setiNameLabel(std::u16string_view key)
{
    for (char16_t c : key)
        if (setiLabelChar(c))
            return QString(QChar(c)).toUpper();
    // A key without a usable character gives an empty label, and paintPage then draws a closed
    // page with no letters.
    return {};
}

// An extension shows the first and last letter of its last part, which keeps js, jsx and json
// apart.
QString setiExtensionLabel(std::u16string_view key)
{
    // Only the part after the last dot counts, so "js.map" is labelled from "map" and becomes
    // "MP".
    const size_t dot = key.rfind(u'.');
    if (dot != std::u16string_view::npos)
        key = key.substr(dot + 1);
    QString letters;
    for (char16_t c : key)
        if (setiLabelChar(c))
            letters += QChar(c);
    // One or two characters are kept as they are. "js" gives "JS", "jsx" gives "JX", "json" gives
    // "JN", "woff2" gives "W2", and "h++" gives "H" because the plus signs were dropped above.
    if (letters.size() > 2)
        letters = QString(letters.front()) + letters.back();
    return letters.toUpper();
}

// Turns a table row into an icon definition. byName tells which table the row came from and so
// which label rule applies: "readme.md" as a whole name gives "R", while the extension "md" gives
// "MD".
SetiIconDef setiRowIcon(const SetiTableRow& row, bool byName)
{
    // A row with kNoColor leaves the colour unset, so setiIconColor picks the fallback when the
    // icon is painted.
    return {QChar(row.glyph), row.color == kNoColor ? std::nullopt : std::optional<QColor>(QColor::fromRgba(row.color)),
            byName ? setiNameLabel(row.key) : setiExtensionLabel(row.key)};
}

// Binary search for an exact key, giving null when there is none. The key must already be lower
// case. The table is taken by array reference so that its length is known here, and the result
// points into a constant table, so it stays valid for the life of the process.
template <size_t N>
const SetiTableRow* setiLookup(const SetiTableRow (&table)[N], const QString& key)
{
    // The view borrows the characters of key without copying them, so it must not outlive this
    // call.
    const std::u16string_view k(reinterpret_cast<const char16_t*>(key.utf16()), size_t(key.size()));
    const SetiTableRow* it = std::lower_bound(std::begin(table), std::end(table), k,
                                              [](const SetiTableRow& row, std::u16string_view v) { return row.key < v; });
    // lower_bound gives the first row not less than the key, which need not be a match: "map"
    // lands on "markdown" in the extension table and is turned down by the comparison. The end
    // test has to come first, as a key after the last row leaves nothing to read.
    return it != std::end(table) && it->key == k ? it : nullptr;
}

// Null until init has run, and set once. The three variables here are plain globals without a
// lock.
SetiIconRegistry* gSetiRegistry = nullptr;
// Replaced by the family name the font file itself reports, once that file has been registered.
QString gSetiFamily = QStringLiteral("seti");
// Decides in paintSetiIcon between the font glyph and the hand-drawn shapes. It stays false when
// the font file is missing or rejected.
bool gSetiFontLoaded = false;

// Snaps a filled edge to the device pixel grid.
qreal snapEdge(qreal v, qreal dpr)
{
    // Works in device pixels and converts back, so dpr must not be zero. With v = 10.3 and dpr = 2
    // the device value 20.6 becomes 21, which is 10.5 in logical units.
    return std::round(v * dpr) / dpr;
}

// Snaps a stroke's centre line so that a stroke of odd device width covers whole pixels.
qreal snapLine(qreal v, qreal dpr, int deviceWidth)
{
    // A stroke of even width has whole pixels on both sides of its centre line, so the centre
    // belongs on a pixel edge.
    if (deviceWidth % 2 == 0)
        return snapEdge(v, dpr);
    // An odd width needs its centre in the middle of a pixel. With v = 2.9, dpr = 1 and a width of
    // 1 the line sits at 2.5 and fills exactly the pixel from 2 to 3.
    return (std::floor(v * dpr) + 0.5) / dpr;
}

// Fills the folder shape with the colour of the painter's pen, which paintSetiIcon sets
// beforehand. The box must be square, since its width scales both axes, and dpr must be above
// zero.
void paintFolder(QPainter& p, const QRectF& box, qreal dpr)
{
    const qreal s = box.width();
    // The corners are fractions of the side, each snapped on its own. For a 16 px box at the
    // origin and dpr 1, left 0.96 becomes 1, right 15.04 becomes 15, the tab's top 2.56 becomes 3
    // and the body's top 4.48 becomes 4.
    auto x = [&](qreal f) { return snapEdge(box.left() + f * s, dpr); };
    auto y = [&](qreal f) { return snapEdge(box.top() + f * s, dpr); };
    QPainterPath path;
    // The tab on the upper left, sloping down to the body.
    path.moveTo(x(0.06), y(0.30));
    path.lineTo(x(0.06), y(0.16));
    path.lineTo(x(0.40), y(0.16));
    path.lineTo(x(0.50), y(0.28));
    path.lineTo(x(0.94), y(0.28));
    path.lineTo(x(0.94), y(0.84));
    path.lineTo(x(0.06), y(0.84));
    path.closeSubpath();
    p.fillPath(path, p.pen().color());
}

// Draws a page outline with a folded corner and the label across it, in the colour of the
// painter's pen. The label is measured before anything is drawn, because the outline has to leave
// a gap of that size. As in paintFolder, the box must be square and dpr above zero.
void paintPage(QPainter& p, const QRectF& box, const QString& label, qreal dpr)
{
    const qreal s = box.width();
    const QColor color = p.pen().color();
    // The stroke is a whole number of device pixels, about a sixteenth of the side and at least
    // one. 16 px at dpr 1 gives 1, at dpr 2 it gives 2, and 24 px at dpr 1 rounds 1.5 up to 2.
    const int strokeDevice = std::max(1, int(std::lround(s * dpr / 16.0)));
    const qreal stroke = strokeDevice / dpr;
    auto x = [&](qreal f) { return snapLine(box.left() + f * s, dpr, strokeDevice); };
    auto y = [&](qreal f) { return snapLine(box.top() + f * s, dpr, strokeDevice); };
    // For 16 px at the origin and dpr 1 these become 2.5, 13.5, 0.5 and 15.5, the centres of
    // one-pixel lines.
    const qreal left = x(0.18), right = x(0.82), top = y(0.06), bottom = y(0.94);
    // This is a distance, not a position, so it takes snapEdge. A whole number of device pixels
    // (4.48 becomes 4 at 16 px) keeps right - fold and top + fold on the same half-pixel grid as
    // the edges; snapLine would shift them off it.
    const qreal fold = snapEdge(0.28 * s, dpr);
    QPainterPath page;
    page.moveTo(left, top);
    page.lineTo(right - fold, top);
    page.lineTo(right, top + fold);
    page.lineTo(right, bottom);
    page.lineTo(left, bottom);
    page.closeSubpath();
    QPainterPath corner;
    // The two inner sides of the fold, left open because the page outline already draws the
    // slanted side.
    corner.moveTo(right - fold, top);
    corner.lineTo(right - fold, top + fold);
    corner.lineTo(right, top + fold);

    // Stays empty when there is no label, and both later checks use that to skip the gap and the
    // text.
    QRectF labelBox;
    QFont font = p.font();
    if (!label.isEmpty()) {
        font.setBold(true);
        // A single letter gets a slightly larger font than two: at 16 px that is 9 pixels against
        // 8.
        font.setPixelSize(std::max(1, int(std::lround(s * (label.size() > 1 ? 0.5 : 0.56)))));
        QFontMetricsF metrics(font);
        // Shrinks the font a pixel at a time until the label fits the box, stopping at 1 because a
        // pixel size must be positive. The metrics must be built anew each time, since they
        // describe the font as it was when they were made.
        while (font.pixelSize() > 1 && metrics.horizontalAdvance(label) > s) {
            font.setPixelSize(font.pixelSize() - 1);
            metrics = QFontMetricsF(font);
        }
        const qreal w = std::min(s, metrics.horizontalAdvance(label) + 2 * stroke);
        // Cap height is enough for the box, as labels hold only capitals and digits and nothing
        // hangs below the baseline. The stroke on each side leaves room between the letters and
        // the outline.
        const qreal h = metrics.capHeight() + 2 * stroke;
        // The label sits below the middle of the page, which keeps it clear of the folded corner.
        const qreal cx = box.left() + s / 2, cy = box.top() + 0.62 * s;
        labelBox = QRectF(snapEdge(cx - w / 2, dpr), snapEdge(cy - h / 2, dpr), w, h);
    }

    // The saved state confines the clip, pen and brush to the outline. The label is drawn after
    // the restore, because under this clip its letters would fall into the hole and vanish.
    p.save();
    if (!labelBox.isEmpty()) {
        // The outline stops around the label so the letters stay readable at 16 px.
        QPainterPath clip;
        // The outer rectangle reaches a full side beyond the box, so that the clip cuts nothing
        // but the label's gap.
        clip.addRect(box.adjusted(-s, -s, s, s));
        QPainterPath hole;
        hole.addRect(labelBox);
        p.setClipPath(clip.subtracted(hole));
    }
    QPen pen(color, stroke);
    // Keeps the page's corners pointed; a pen's default join would bevel them.
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    // Without this a brush set by the caller would fill the page and the open corner path.
    p.setBrush(Qt::NoBrush);
    p.drawPath(page);
    p.drawPath(corner);
    p.restore();

    if (!labelBox.isEmpty()) {
        p.setFont(font);
        p.setPen(color);
        const QFontMetricsF metrics(font);
        // drawText takes the baseline, so half the cap height is added to the centre. With the
        // centre at 10 and a cap height of 6 the baseline is 13 and the capitals span 7 to 13.
        // Snapping it keeps the feet of the letters sharp.
        const qreal baseline = snapEdge(labelBox.center().y() + metrics.capHeight() / 2, dpr);
        const qreal textX = labelBox.center().x() - metrics.horizontalAdvance(label) / 2;
        p.drawText(QPointF(snapEdge(textX, dpr), baseline), label);
    }
}

} // namespace

// The icon for a file that matches no row, and for every file while there is no registry.
SetiIconDef SetiIconDef::defaultFile()
{
    return {QChar(0xE023), QColor::fromRgba(0xFFD4D7D6)};
}

// The glyph also serves as the mark of a folder: without the font, paintSetiIcon compares against
// it to choose between folder and page. No table row uses it, and one that did would be painted as
// a folder.
SetiIconDef SetiIconDef::folder()
{
    return {QChar(0xE001), QColor::fromRgba(0xFF519ABA)};
}

SetiIconRegistry::SetiIconRegistry() = default;

// Creates the registry and tries to register the icon font. It needs a running QGuiApplication,
// because the font database does. A second call returns at once, so a font that failed to load is
// not tried again.
void SetiIconRegistry::init()
{
    if (gSetiRegistry)
        return;
    gSetiRegistry = new SetiIconRegistry(); // lives to the end of the process
    const QString font = appAssetPath(QStringLiteral("assets/fonts/seti.ttf"));
    if (!font.isEmpty()) {
        // addApplicationFont gives -1 on failure, and then the family list is left empty. The flag
        // is set only when a family name is there to select the font by.
        const int id = QFontDatabase::addApplicationFont(font);
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        if (!families.isEmpty()) {
            gSetiFamily = families.first();
            gSetiFontLoaded = true;
        }
    }
}

bool SetiIconRegistry::fontLoaded()
{
    return gSetiFontLoaded;
}

// Null before init, which setiIconFor accepts.
const SetiIconRegistry* SetiIconRegistry::instance()
{
    return gSetiRegistry;
}

QString SetiIconRegistry::fontFamily()
{
    return gSetiFamily;
}

// Tries the most specific match first: the whole name, then the part after the last dot, then
// compound suffixes, and last the default file. The comparison ignores case, as both the name and
// the extension are lowered.
SetiIconDef SetiIconRegistry::iconForFile(const QString& name) const
{
    const QString lower = name.toLower();
    // Whole names come first so that "tsconfig.json" gets its own icon and not the one for "json".
    if (const SetiTableRow* row = setiLookup(kSetiNames, lower))
        return setiRowIcon(*row, true);
    const qsizetype dot = name.lastIndexOf(u'.');
    // A dot at the very start counts, so ".gitignore" is found as the extension "gitignore". A
    // name that ends in a dot has nothing after it and skips this step.
    if (dot >= 0 && dot < name.size() - 1) {
        if (const SetiTableRow* row = setiLookup(kSetiExtensions, name.mid(dot + 1).toLower()))
            return setiRowIcon(*row, false);
    }
    // Borrows the characters of lower, which therefore has to stay alive and unchanged through the
    // loop.
    const std::u16string_view l(reinterpret_cast<const char16_t*>(lower.utf16()), size_t(lower.size()));
    // Reached only when the last part has no row of its own. "app.js.map" gets here because "map"
    // is not in the table, and then matches "js.map". This is a linear scan and the first match in
    // table order wins.
    for (const SetiTableRow& row : kSetiExtensions) {
        // The length test must stand before the subtraction: the sizes are unsigned, so a name
        // shorter than the key would wrap round to a huge offset and substr would throw.
        if (row.key.find(u'.') != std::u16string_view::npos && l.size() >= row.key.size() && l.substr(l.size() - row.key.size()) == row.key)
            return setiRowIcon(row, false);
    }
    return SetiIconDef::defaultFile();
}

SetiIconDef setiIconFor(const QString& name, bool isDirectory)
{
    return setiIconFor(name, isDirectory, SetiIconRegistry::instance());
}

// Takes the registry as an argument, so a caller can pass its own or null. The name plays no part
// for a directory, so every folder looks the same.
SetiIconDef setiIconFor(const QString& name, bool isDirectory, const SetiIconRegistry* registry)
{
    if (isDirectory)
        return SetiIconDef::folder();
    return registry ? registry->iconForFile(name) : SetiIconDef::defaultFile();
}

// The widget is a fixed square of size logical pixels, and sizeHint reports the same square to
// layouts.
SetiIconWidget::SetiIconWidget(SetiIconDef def, int size, QWidget* parent) : QWidget(parent), def_(std::move(def)), size_(size)
{
    setFixedSize(size_, size_);
    // paintEvent draws only the icon, so what lies behind the widget has to show through around
    // it.
    setAttribute(Qt::WA_TranslucentBackground);
}

// An equal definition causes no repaint. Otherwise update only schedules one, and Qt merges
// several requests into a single paint.
void SetiIconWidget::setDefinition(SetiIconDef def)
{
    if (def == def_)
        return;
    def_ = std::move(def);
    update();
}

// Goes through the same function as the painting, so the colour reported is the colour drawn,
// fallback included.
QColor SetiIconWidget::drawnColor() const
{
    return setiIconColor(def_);
}

QSize SetiIconWidget::sizeHint() const
{
    return {size_, size_};
}

void SetiIconWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The ratio is read on each paint, so the hand-drawn shapes snap to the right grid after the
    // window moves to another screen.
    paintSetiIcon(p, QRectF(0, 0, size_, size_), def_, devicePixelRatioF());
}

QColor setiIconColor(const SetiIconDef& def)
{
    return def.color.value_or(QColor::fromRgba(0xFF475569));
}

// Paints the icon into the largest square centred in box; a 20 by 16 box gives a 16 px square
// moved in by 2 on the left. The painter's state is saved and put back, so the caller's pen, font
// and hints survive.
void paintSetiIcon(QPainter& painter, const QRectF& box, const SetiIconDef& def, qreal dpr)
{
    const qreal side = std::min(box.width(), box.height());
    const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The pen carries the colour to all three branches; paintFolder and paintPage read it back
    // from the painter.
    painter.setPen(setiIconColor(def));
    if (SetiIconRegistry::fontLoaded()) {
        QFont font(SetiIconRegistry::fontFamily());
        // Rounding a tiny box could give 0, which is not a valid pixel size.
        font.setPixelSize(std::max(1, int(std::lround(side))));
        painter.setFont(font);
        painter.drawText(square, Qt::AlignCenter, QString(def.glyph));
    } else if (def.glyph == SetiIconDef::folder().glyph) {
        // A ratio of zero or less would break the snapping, which divides by it, so 1.0 takes its
        // place.
        paintFolder(painter, square, dpr > 0 ? dpr : 1.0);
    } else {
        paintPage(painter, square, def.label, dpr > 0 ? dpr : 1.0);
    }
    painter.restore();
}

// size is in logical pixels: 16 at a ratio of 1.5 gives a pixmap of 24 by 24 device pixels that
// still measures 16 when drawn.
QPixmap setiIconPixmap(const SetiIconDef& def, int size, qreal dpr)
{
    if (dpr <= 0)
        dpr = 1.0;
    // At least one pixel, since a painter cannot open on a pixmap of size zero.
    const int device = std::max(1, int(std::lround(size * dpr)));
    QPixmap pixmap(device, device);
    // Must be set before the painter opens, so that the painter works in logical units and the box
    // below can be given as size.
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap's contents are undefined, so it has to be cleared before anything is drawn over
    // it.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    paintSetiIcon(p, QRectF(0, 0, size, size), def, dpr);
    // The painter has to let go of the pixmap before it is returned.
    p.end();
    return pixmap;
}

// Holds two renderings, for ratios 1 and 2, so a size of 16 gives pixmaps of 16 and 32 device
// pixels. QIcon can then choose the sharper one on a high-density screen instead of scaling up the
// small one.
QIcon setiIcon(const SetiIconDef& def, int size)
{
    QIcon icon;
    icon.addPixmap(setiIconPixmap(def, size, 1.0));
    icon.addPixmap(setiIconPixmap(def, size, 2.0));
    return icon;
}

} // namespace tallisk
