"""Where an algorithm comes from: the platform's installation record of one
algorithm version.

POST {API_BASE_URL}/algorithms/<algorithm_name>/installation/
    body  {"version": text or null (the latest), "weights": [tag, ...] or null}
    reply {"algorithm_name", "version", "field_path_name", "subfield_path_name",
           "label_format", "image_file_url", "image_name", "image_size",
           "code_zip_url", "weights": [{"tag", "file_url", "size"}, ...]}

The image fields describe the container image, `code_zip_url` the code
archive that raw-code mode installs; an algorithm may offer only one of them.
`weights` lists the records of the weights asked for.
"""

from urllib.parse import quote

from zimra.__internal.connectors import config
from zimra.__internal.connectors import errors
from zimra.__internal.utils.http import HttpRequest


def get_installation(algorithm_name, version=None, weights=None, retry=False):
    url = f"{config.API_BASE_URL}/algorithms/{quote(str(algorithm_name), safe='')}/installation/"
    request = HttpRequest(url, data={"version": version, "weights": weights}, with_auth=True,
                          retry=retry)
    status_code, response_data = request.post()
    errors.__raise_request_errors_if_present(status_code, response_data)
    return response_data
