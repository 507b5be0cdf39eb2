// Validates CycloneDX 1.5 JSON bills of materials against the format's own JSON
// schema (strict: no properties the format does not define), as bundled with
// CycloneDX's JavaScript library.
//
//   NODE_PATH=<folder with node_modules> node tools/validate_sbom.js BOM.json...
'use strict';
const fs = require('fs');
const CDX = require('@cyclonedx/cyclonedx-library');

async function main(files) {
    if (files.length === 0) {
        console.error('usage: validate_sbom.js BOM.json...');
        return 2;
    }
    const validator = new CDX.Validation.JsonStrictValidator(CDX.Spec.Version.v1dot5);
    let status = 0;
    for (const file of files) {
        const text = fs.readFileSync(file, 'utf8');
        const document = JSON.parse(text);
        if (document.bomFormat !== 'CycloneDX' || document.specVersion !== '1.5') {
            console.error(`${file}: not a CycloneDX 1.5 document`);
            status = 1;
            continue;
        }
        const errors = await validator.validate(text);
        if (errors === null) {
            console.log(`${file}: valid CycloneDX 1.5`);
        } else {
            const list = Array.isArray(errors) ? errors : [errors];
            console.error(`${file}: not valid CycloneDX 1.5:`);
            for (const error of list) {
                console.error(`  ${error.instancePath || '/'}: ${error.message}` +
                    (error.params && error.params.additionalProperty ? ` (${error.params.additionalProperty})` : ''));
            }
            status = 1;
        }
    }
    return status;
}

main(process.argv.slice(2)).then((status) => process.exit(status), (error) => {
    console.error(error);
    process.exit(1);
});
